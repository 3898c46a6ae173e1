import { describe, expect, it } from 'vitest';

import { createI18n, i18n, translatorFor } from '../i18n';
import { BackendError, MalformedReplyError, decodeReply, pickToken, tokenStorageKey } from './reply';

describe('decodeReply', () => {
  it.each([
    ['a JSON text', '{"result": [1, 2]}', [1, 2]],
    ['a decoded object', { result: { id: 'default' } }, { id: 'default' }],
    ['a null result', '{"result": null}', null],
    ['a missing result value', { result: undefined }, null],
  ])('returns the result of %s', (_, reply, want) => {
    expect(decodeReply(reply)).toEqual(want);
  });

  it('rejects with the error text, also next to a result', () => {
    expect(() => decodeReply('{"error": "project \\"x\\" not found"}')).toThrow(/^project "x" not found$/);
    expect(() => decodeReply({ error: 'boom', result: 1 })).toThrow(/^boom$/);
  });

  it('rejects a coded error with its code and parameters, in the translator\'s language', () => {
    const reply = '{"error": "модель \\"m\\" не найдена в каталоге", "code": "model_not_in_catalog", "params": {"model": "m", "n": 2, "x": {}}}';
    const failure = (() => {
      try {
        decodeReply(reply, translatorFor(createI18n('en', false)));
      } catch (err) {
        return err;
      }
    })();
    expect(failure).toBeInstanceOf(BackendError);
    expect(failure).toMatchObject({
      message: 'Model "m" is not in the catalog',
      text: 'модель "m" не найдена в каталоге',
      code: 'model_not_in_catalog',
      params: { model: 'm', n: 2 },
    });
  });

  it('follows the language the page shows at the time of the reply', async () => {
    const reply = { error: 'as the back end wrote it', code: 'provider_not_found', params: { provider: 'p' } };
    try {
      await i18n.changeLanguage('en');
      expect(() => decodeReply(reply)).toThrow(/^Provider "p" not found$/);
      await i18n.changeLanguage('ru');
      expect(() => decodeReply(reply)).toThrow(/^провайдер "p" не найден$/);
    } finally {
      await i18n.changeLanguage('ru');
    }
  });

  it.each(['not json', '[]', '42', '{"other": 1}', 'null'])('calls %j malformed', (reply) => {
    expect(() => decodeReply(reply)).toThrow(MalformedReplyError);
  });
});

function memoryStore(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

describe('pickToken', () => {
  it('takes the address token and remembers it', () => {
    const store = memoryStore({ [tokenStorageKey]: 'old' });
    expect(pickToken('?token=a%2Bb&x=1', store)).toBe('a+b');
    expect(store.data.get(tokenStorageKey)).toBe('a+b');
  });

  it('falls back to the remembered token, then to none', () => {
    expect(pickToken('', memoryStore({ [tokenStorageKey]: 'kept' }))).toBe('kept');
    expect(pickToken('?token=', memoryStore({ [tokenStorageKey]: 'kept' }))).toBe('kept');
    expect(pickToken('', memoryStore())).toBe('');
    expect(pickToken('', null)).toBe('');
  });

  it('still uses the address when storage refuses', () => {
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(pickToken('?token=t1', refusing)).toBe('t1');
    expect(pickToken('', refusing)).toBe('');
  });
});
