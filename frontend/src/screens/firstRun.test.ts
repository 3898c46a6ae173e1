import { describe, expect, it } from 'vitest';
import { createI18n, translatorFor } from '../i18n';
import {
  bootstrapPayload,
  canStart,
  catalogFrom,
  initialCards,
  providerDescription,
  saveBootstrap,
  storeLanguage,
  updateCard,
  type CatalogProvider,
  type SetupBackend,
} from './firstRun';

const ru = translatorFor(createI18n('ru', false), 'ru');

const model = (id: string) => ({ id, name: id, context_window: 8000, can_reason: false });
const catalog: CatalogProvider[] = [
  { id: 'sber', name: 'GigaChat', api_key_env: 'GIGACHAT_KEY', default_endpoint: 'https://giga.example/v1', models: [model('a')] },
  { id: 'openai', name: 'OpenAI', api_key_env: 'OPENAI_API_KEY', default_endpoint: 'https://api.example/v1', models: [] },
  { id: 'other', name: 'Other', api_key_env: '', default_endpoint: '', models: [model('a'), model('b'), model('c'), model('d'), model('e')] },
];

// Records every call; a method named in `fail` rejects with the given reason.
function recordingBackend(fail: Record<string, unknown> = {}) {
  const calls: [string, unknown[]][] = [];
  const call = (method: string, args: unknown[]) => {
    calls.push([method, args]);
    return method in fail ? Promise.reject(fail[method]) : Promise.resolve(null);
  };
  const backend: SetupBackend = {
    catalogProviders: () => call('GetCatalogProviders', []),
    saveBootstrapConfig: async (payload) => void (await call('SaveBootstrapConfig', [payload])),
    saveConfig: async (patch) => void (await call('UpdateConfig', [JSON.stringify(patch)])),
  };
  return { backend, calls };
}

describe('first-run cards', () => {
  it.each([
    ['sber', 'GigaChat 2 Max, Pro, Lite'],
    ['openai', 'GPT-4o, o1, o3 и совместимые'],
    ['other', '5 моделей'],
  ])('describes %s as %j', (id, text) => {
    expect(providerDescription(ru, catalog.find((p) => p.id === id)!)).toBe(text);
  });

  it('uses the few-form for an unknown provider with two models', () => {
    const two: CatalogProvider = { ...catalog[2]!, models: [model('a'), model('b')] };
    expect(providerDescription(ru, two)).toBe('2 модели');
  });

  it('keeps well-formed catalog entries only, once each, in order', () => {
    const raw = [null, { id: '' }, { id: 'zai', models: null }, 'x', { id: 'zai', name: 'dup' }, { id: 'openai', name: 'OpenAI' }];
    const parsed = catalogFrom(raw);
    expect(parsed.map((p) => p.id)).toEqual(['zai', 'openai']);
    expect(parsed[0]).toMatchObject({ name: 'zai', api_key_env: '', default_endpoint: '', models: [] });
    expect(catalogFrom(null)).toEqual([]);
  });

  it('prefills name and endpoint from the catalog, closed and without a key', () => {
    expect(initialCards(catalog)[0]).toEqual({ id: 'sber', open: false, name: 'GigaChat', apiKey: '', endpoint: 'https://giga.example/v1' });
  });

  it.each<[string, { open: boolean; apiKey: string }[], boolean, boolean]>([
    ['no card opened', [{ open: false, apiKey: 'k' }], false, false],
    ['an opened card without a key', [{ open: true, apiKey: '' }], false, false],
    ['an opened card with a blank key', [{ open: true, apiKey: '   ' }], false, false],
    ['an opened card with a key', [{ open: false, apiKey: '' }, { open: true, apiKey: 'k' }], false, true],
    ['a key while saving', [{ open: true, apiKey: 'k' }], true, false],
  ])('start with %s: %s', (_, states, saving, enabled) => {
    const cards = states.map((s, i) => ({ id: `p${i}`, name: '', endpoint: '', ...s }));
    expect(canStart(cards, saving)).toBe(enabled);
  });

  it('sends only opened cards with a key, name and endpoint trimmed, key untouched', () => {
    let cards = initialCards(catalog);
    cards = updateCard(cards, 'sber', { open: true, apiKey: ' secret ', name: '  Giga  ', endpoint: ' https://x/v1 ' });
    cards = updateCard(cards, 'openai', { open: false, apiKey: 'typed-then-closed' });
    cards = updateCard(cards, 'other', { open: true });
    expect(bootstrapPayload(cards)).toEqual([{ id: 'sber', name: 'Giga', api_key: ' secret ', endpoint: 'https://x/v1' }]);
  });
});

describe('saving the first-run setup', () => {
  const ready = updateCard(initialCards(catalog), 'openai', { open: true, apiKey: 'sk-1' });

  it('saves the providers and stores the chosen language again afterwards', async () => {
    const { backend, calls } = recordingBackend();
    expect(await saveBootstrap(backend, ru, ready, 'en')).toEqual({ ok: true });
    expect(calls.map(([m]) => m)).toEqual(['SaveBootstrapConfig', 'UpdateConfig']);
    expect(JSON.parse(calls[0]![1][0] as string)).toEqual([
      { id: 'openai', name: 'OpenAI', api_key: 'sk-1', endpoint: 'https://api.example/v1' },
    ]);
    expect(JSON.parse(calls[1]![1][0] as string)).toEqual({ locale: 'en' });
  });

  it('leaves the language alone when none was chosen', async () => {
    const { backend, calls } = recordingBackend();
    await saveBootstrap(backend, ru, ready, null);
    expect(calls.map(([m]) => m)).toEqual(['SaveBootstrapConfig']);
  });

  it.each<[string, unknown, string]>([
    ['an error with a text', new Error('config.json: permission denied'), 'config.json: permission denied'],
    ['a bare text', 'disk full', 'disk full'],
    ['an error without a text', new Error(''), 'Ошибка сохранения'],
    ['nothing useful', undefined, 'Ошибка сохранения'],
  ])('reports %s', async (_, reason, message) => {
    const { backend, calls } = recordingBackend({ SaveBootstrapConfig: reason });
    expect(await saveBootstrap(backend, ru, ready, 'ru')).toEqual({ ok: false, message });
    // A failed setup must not go on to change the configuration.
    expect(calls.map(([m]) => m)).toEqual(['SaveBootstrapConfig']);
  });

  it('succeeds when only storing the language again fails', async () => {
    const { backend } = recordingBackend({ UpdateConfig: new Error('busy') });
    expect(await saveBootstrap(backend, ru, ready, 'en')).toEqual({ ok: true });
  });

  it('sends nothing when no card is ready', async () => {
    const { backend, calls } = recordingBackend();
    expect((await saveBootstrap(backend, ru, initialCards(catalog), null)).ok).toBe(false);
    expect(calls).toEqual([]);
  });

  it('stores a language choice as a locale patch and reports a refusal', async () => {
    const ok = recordingBackend();
    expect(await storeLanguage(ok.backend, 'en')).toBe(true);
    expect(ok.calls).toEqual([['UpdateConfig', ['{"locale":"en"}']]]);
    const refused = recordingBackend({ UpdateConfig: new Error('no') });
    expect(await storeLanguage(refused.backend, 'ru')).toBe(false);
  });
});
