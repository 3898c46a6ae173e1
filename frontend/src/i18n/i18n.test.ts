import { describe, expect, it } from 'vitest';

import { en } from './en';
import { createI18n, debugContextLine, debugMessageText, pickLanguage, runErrorText, translatorFor } from './index';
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

describe('runErrorText', () => {
  it.each([
    ['tool_loop', 'loop detected', 'Обнаружен цикл вызовов инструментов'],
    ['max_iterations', 'too many', 'Достигнут лимит итераций'],
    ['repetition', 'the model repeats itself', 'the model repeats itself'],
    [undefined, 'plain failure', 'plain failure'],
    ['', 'plain failure', 'plain failure'],
    ['../errors', 'odd code', 'odd code'],
  ])('code %j', (code, text, want) => {
    expect(runErrorText(ruT, code, text)).toBe(want);
  });

  it('translates codes in English too and keeps the text of unknown ones', () => {
    expect(runErrorText(enT, 'tool_loop', 'x')).toBe('A loop of tool calls was detected');
    expect(runErrorText(enT, 'repetition', 'back-end text')).toBe('back-end text');
  });
});
