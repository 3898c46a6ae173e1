import { describe, expect, it } from 'vitest';

import { en } from './en';
import { createI18n, debugContextLine, debugMessageText, errorMessage, pickLanguage, translatorFor } from './index';
import { ru } from './ru';

const ruT = translatorFor(createI18n('ru', false));
const enT = translatorFor(createI18n('en', false));

describe('pickLanguage', () => {
  it.each([
    ['system', 'en-US', 'en'],
    ['system', 'EN', 'en'],
    ['system', 'ru-RU', 'ru'],
    ['system', 'de-DE', 'ru'],
    ['system', '', 'ru'],
    ['', 'en-GB', 'en'],
    ['', 'fr', 'ru'],
    [undefined, 'en', 'en'],
    [null, null, 'ru'],
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
    [' EN ', 'ru', 'en'],
    ['de', 'en-US', 'en'],
    ['de', 'ru', 'ru'],
  ] as const)('locale %j with browser %j gives %s', (locale, browser, want) => {
    expect(pickLanguage(locale, browser)).toBe(want);
  });
});

// Keys with their plural suffixes removed: the languages have different plural categories but
// must translate the same things.
function baseKeys(tree: object, prefix = ''): Set<string> {
  const keys = new Set<string>();
  for (const [k, v] of Object.entries(tree)) {
    const path = prefix + k;
    if (v && typeof v === 'object') {
      for (const inner of baseKeys(v as object, `${path}.`)) keys.add(inner);
    } else {
      expect(typeof v, path).toBe('string');
      expect(v, path).not.toBe('');
      keys.add(path.replace(/_(zero|one|two|few|many|other)$/, ''));
    }
  }
  return keys;
}

function pluralKeys(tree: object, prefix = ''): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const [k, v] of Object.entries(tree)) {
    if (v && typeof v === 'object') {
      for (const [base, forms] of pluralKeys(v as object, `${prefix}${k}.`)) out.set(base, forms);
      continue;
    }
    const m = /^(.*)_(zero|one|two|few|many|other)$/.exec(k);
    if (!m) continue;
    const base = prefix + m[1];
    const forms = out.get(base) ?? new Set<string>();
    forms.add(m[2]!);
    out.set(base, forms);
  }
  return out;
}

describe('resources', () => {
  it('have the same keys in both languages', () => {
    expect([...baseKeys(en)].sort()).toEqual([...baseKeys(ru)].sort());
  });

  it('carry every plural form each language needs', () => {
    const ruPlurals = pluralKeys(ru);
    const enPlurals = pluralKeys(en);
    expect([...ruPlurals.keys()].sort()).toEqual([...enPlurals.keys()].sort());
    expect(ruPlurals.size).toBeGreaterThan(0);
    for (const [base, forms] of ruPlurals) expect([...forms].sort(), base).toEqual(['few', 'many', 'one', 'other']);
    for (const [base, forms] of enPlurals) expect([...forms].sort(), base).toEqual(['one', 'other']);
  });

  it('use the same placeholders in both languages', () => {
    const placeholders = (s: string) => [...s.matchAll(/\{\{([^}]+)\}\}|\$t\([\w.]+/g)].map((m) => m[0]).sort();
    const flat = (tree: object, prefix = ''): [string, string][] =>
      Object.entries(tree).flatMap(([k, v]) =>
        v && typeof v === 'object' ? flat(v as object, `${prefix}${k}.`) : [[prefix + k, String(v)] as [string, string]],
      );
    const enTexts = new Map(flat(en).map(([k, v]) => [k.replace(/_(one|few|many|other)$/, ''), v]));
    for (const [key, text] of flat(ru)) {
      const base = key.replace(/_(one|few|many|other)$/, '');
      expect(placeholders(enTexts.get(base) ?? ''), key).toEqual(placeholders(text));
    }
  });
});

describe('translatorFor', () => {
  it('without a language follows the instance as it switches; with one stays fixed', async () => {
    const instance = createI18n('ru', false);
    const following = translatorFor(instance);
    const fixed = translatorFor(instance, 'ru');
    expect(following('chat.numbered', { n: 1 })).toBe('Чат 1');
    await instance.changeLanguage('en');
    expect(following('chat.numbered', { n: 2 })).toBe('Chat 2');
    expect(fixed('chat.numbered', { n: 3 })).toBe('Чат 3');
  });
});

describe('debug context line', () => {
  it.each([
    [1, 'Контекст: 1 сообщение, ~1 токен, 1 блок'],
    [2, 'Контекст: 2 сообщения, ~2 токена, 2 блока'],
    [5, 'Контекст: 5 сообщений, ~5 токенов, 5 блоков'],
    [11, 'Контекст: 11 сообщений, ~11 токенов, 11 блоков'],
    [21, 'Контекст: 21 сообщение, ~21 токен, 21 блок'],
    [22, 'Контекст: 22 сообщения, ~22 токена, 22 блока'],
    [25, 'Контекст: 25 сообщений, ~25 токенов, 25 блоков'],
  ])('in Russian with %i of each', (n, want) => {
    expect(debugContextLine(ruT, { messages: n, tokens: n, blocks: n })).toBe(want);
  });

  it('pluralises each number on its own and formats it for the language', () => {
    expect(debugContextLine(ruT, { messages: 3, tokens: 12345, blocks: 1 })).toBe(
      'Контекст: 3 сообщения, ~12\u00a0345 токенов, 1 блок',
    );
    expect(debugContextLine(enT, { messages: 1, tokens: 12345, blocks: 0 })).toBe(
      'Context: 1 message, ~12,345 tokens, 0 blocks',
    );
  });

  it('reads broken counts as whole non-negative numbers', () => {
    expect(debugContextLine(ruT, { messages: Number.NaN, tokens: -3, blocks: 2.7 })).toBe(
      'Контекст: 0 сообщений, ~0 токенов, 2 блока',
    );
  });

  it('puts an empty line before the working memory', () => {
    expect(debugMessageText(enT, { messages: 2, tokens: 1, blocks: 2 }, '## Task\nx')).toBe(
      'Context: 2 messages, ~1 token, 2 blocks\n\n## Task\nx',
    );
  });
});

describe('plural texts', () => {
  it.each([
    ['tools.groups.files', 4, 'Файлы: 4 действия', 'Files: 4 actions'],
    ['tools.groups.files', 1, 'Файлы: 1 действие', 'Files: 1 action'],
    ['tools.groups.files', 5, 'Файлы: 5 действий', 'Files: 5 actions'],
    ['message.reasoningDone', 21, 'Размышлял 21 секунду', 'Thought for 21 seconds'],
    ['message.reasoningDone', 12, 'Размышлял 12 секунд', 'Thought for 12 seconds'],
    ['mcp.tools', 3, '3 инструмента', '3 tools'],
  ])('%s with %i', (key, count, wantRu, wantEn) => {
    expect(ruT(key, { count })).toBe(wantRu);
    expect(enT(key, { count })).toBe(wantEn);
  });
});

describe('errorMessage', () => {
  const backEnd = 'текст бэкенда';
  it.each<[string | undefined, Record<string, unknown> | undefined, string, string]>([
    ['tool_loop', undefined, 'Обнаружен цикл вызовов инструментов', 'A loop of tool calls was detected'],
    ['max_iterations', {}, 'Достигнут лимит итераций', 'The iteration limit was reached'],
    [
      'deadline_exceeded',
      undefined,
      'Время выполнения задачи истекло. Попробуйте разбить задачу на более мелкие шаги.',
      'The task ran out of time. Try breaking it into smaller steps.',
    ],
    [
      'repetition',
      undefined,
      'Модель зациклилась на повторяющемся выводе. Попробуйте переформулировать запрос.',
      'The model got stuck repeating its output. Try rephrasing the request.',
    ],
    ['http_status', { status: 401 }, 'Неверный API-ключ', 'Invalid API key'],
    ['http_status', { status: 403 }, 'Доступ запрещён', 'Access denied'],
    ['http_status', { status: 404 }, 'Модель не найдена', 'Model not found'],
    ['http_status', { status: 408 }, 'Таймаут запроса', 'The request timed out'],
    ['http_status', { status: 413 }, 'Запрос слишком большой', 'The request is too large'],
    ['http_status', { status: 422 }, 'Некорректные параметры запроса', 'Invalid request parameters'],
    ['http_status', { status: 429 }, 'Превышен лимит запросов', 'Rate limit exceeded'],
    ['http_status', { status: 500 }, 'Внутренняя ошибка сервера провайдера', "Internal error on the provider's server"],
    ['http_status', { status: 502 }, 'Провайдер недоступен', 'The provider is unavailable'],
    ['http_status', { status: 503 }, 'Сервис провайдера перегружен', "The provider's service is overloaded"],
    ['http_status', { status: 418 }, 'Ошибка API (HTTP 418)', 'API error (HTTP 418)'],
    ['http_status', { status: 12345 }, 'Ошибка API (HTTP 12345)', 'API error (HTTP 12345)'],
    ['provider_unsupported', { provider: 'x' }, 'провайдер "x" не поддерживается в desktop', 'Provider "x" is not supported in the desktop app'],
    ['provider_not_found', { provider: 'x' }, 'провайдер "x" не найден', 'Provider "x" not found'],
    ['provider_inactive', { provider: 'x' }, 'провайдер "x" не активен', 'Provider "x" is not active'],
    [
      'model_not_discovered',
      { model: 'm', provider: 'p' },
      'модель "m" не обнаружена у провайдера "p"',
      'Model "m" was not found at provider "p"',
    ],
    [
      'model_disabled',
      { model: 'm', provider: 'p' },
      'модель "m" отключена в настройках провайдера "p"',
      'Model "m" is disabled in the settings of provider "p"',
    ],
    ['model_not_in_catalog', { model: 'm' }, 'модель "m" не найдена в каталоге', 'Model "m" is not in the catalog'],
    ['provider_cannot_list', { provider: 'x' }, 'провайдер "x" не поддерживает list models', 'Provider "x" cannot list its models'],
    ['no_models_listed', undefined, 'провайдер доступен, но не вернул ни одной модели', 'The provider is reachable but returned no models'],
    // Values are inserted as they are: never escaped, never read as markup of the translator.
    [
      'model_not_in_catalog',
      { model: 'a<b>&{{model}}$t(errors.tool_loop)' },
      'модель "a<b>&{{model}}$t(errors.tool_loop)" не найдена в каталоге',
      'Model "a<b>&{{model}}$t(errors.tool_loop)" is not in the catalog',
    ],
    // Anything else is shown as the back end wrote it.
    [undefined, undefined, backEnd, backEnd],
    ['', undefined, backEnd, backEnd],
    ['unknown_code', { provider: 'x' }, backEnd, backEnd],
    ['http_status', undefined, backEnd, backEnd],
    ['http_status', { status: '401' }, 'Неверный API-ключ', 'Invalid API key'],
    ['http_status', { status: '418' }, 'Ошибка API (HTTP 418)', 'API error (HTTP 418)'],
    ['http_status', { status: '40l' }, backEnd, backEnd],
    ['http_status', { status: 401.5 }, backEnd, backEnd],
    ['provider_not_found', {}, backEnd, backEnd],
    ['provider_not_found', { provider: null }, backEnd, backEnd],
    ['model_disabled', { model: 'm' }, backEnd, backEnd],
    ['__proto__', undefined, backEnd, backEnd],
    ['../errors', undefined, backEnd, backEnd],
  ])('%s %j', (code, params, wantRu, wantEn) => {
    expect(errorMessage(ruT, code, params, backEnd)).toBe(wantRu);
    expect(errorMessage(enT, code, params, backEnd)).toBe(wantEn);
  });
});

describe('English resources', () => {
  // Language names are written in their own language on every page.
  const ownLanguage = new Set(['settings.general.languages.ru']);

  it('hold no Cyrillic letter', () => {
    const walk = (tree: object, prefix = ''): [string, string][] =>
      Object.entries(tree).flatMap(([k, v]) =>
        v && typeof v === 'object' ? walk(v as object, `${prefix}${k}.`) : [[prefix + k, String(v)] as [string, string]],
      );
    const cyrillic = walk(en).filter(([key, text]) => !ownLanguage.has(key) && /\p{Script=Cyrillic}/u.test(text));
    expect(cyrillic).toEqual([]);
  });
});
