import { describe, expect, it } from 'vitest';

import { createI18n, translatorFor } from '../i18n';
import type { CatalogProvider } from '../screens/firstRun';
import type { ModelInfo } from '../state/types';
import {
  addableProviders,
  failureText,
  filterModels,
  groupByProvider,
  keyLabelKey,
  loadFailureText,
  modelMetaForm,
  modelMetaPatch,
  modelSummary,
  needsSearch,
  providerCards,
  providerPatch,
  type ConfigDTO,
  type ProviderStatus,
} from './settings';

const t = translatorFor(createI18n('ru', false));

function model(over: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id: 'openai:gpt-4o',
    name: 'GPT-4o',
    provider_id: 'openai',
    provider_name: 'OpenAI',
    context_window: 128000,
    can_reason: false,
    mode: 'native',
    enabled: true,
    ...over,
  };
}

describe('providerPatch', () => {
  const card = { name: 'OpenAI', endpoint: 'https://api.example/v1' };
  it.each([
    ['nothing changed', { name: 'OpenAI', endpoint: 'https://api.example/v1', apiKey: '' }, null],
    ['only padding added', { name: '  OpenAI ', endpoint: ' https://api.example/v1  ', apiKey: '   ' }, null],
    ['a new name, trimmed', { name: '  Рабочий ', endpoint: 'https://api.example/v1', apiKey: '' }, { name: 'Рабочий' }],
    // Sending the endpoint drops the provider's model settings, so an unchanged one stays out.
    ['a new endpoint only', { name: 'OpenAI', endpoint: 'http://localhost:11434/v1 ', apiKey: '' }, { endpoint: 'http://localhost:11434/v1' }],
    ['a typed key only', { name: 'OpenAI', endpoint: 'https://api.example/v1', apiKey: ' sk-new ' }, { api_key: 'sk-new' }],
    ['a blank name or endpoint keeps the stored one', { name: '  ', endpoint: '', apiKey: '' }, null],
    [
      'everything at once',
      { name: 'B', endpoint: 'http://b/v1', apiKey: 'k' },
      { name: 'B', endpoint: 'http://b/v1', api_key: 'k' },
    ],
  ])('%s', (_name, form, want) => {
    expect(providerPatch(card, form)).toEqual(want);
  });
});

describe('providerCards', () => {
  const config: ConfigDTO = {
    default_model: '',
    debug: false,
    disable_condense: false,
    locale: 'ru',
    providers: {
      zai: { name: 'Z', endpoint: 'https://z/v1', has_key: true, key_hint: 'abcd...wxyz', enabled: true },
      openai: { name: 'OpenAI', endpoint: 'https://o/v1', has_key: false, key_hint: '', enabled: false },
    },
  };
  const configured: ProviderStatus[] = [
    { id: 'zai', name: 'Z', enabled: true, has_key: true, model_count: 3 },
    { id: 'openai', name: 'OpenAI', enabled: false, has_key: false, model_count: 0 },
  ];

  it.each([
    ['the configured list, with endpoint and hint from the configuration', configured, config],
    ['the configuration when the list is empty', [], config],
    ['the configuration when the list failed', null, config],
  ])('%s', (_name, list, cfg) => {
    expect(providerCards(list, cfg)).toEqual([
      { id: 'openai', name: 'OpenAI', enabled: false, hasKey: false, keyHint: '', endpoint: 'https://o/v1' },
      { id: 'zai', name: 'Z', enabled: true, hasKey: true, keyHint: 'abcd...wxyz', endpoint: 'https://z/v1' },
    ]);
  });

  it('lists configured providers even when the configuration failed, and nothing when both did', () => {
    expect(providerCards(configured, null).map((c) => [c.id, c.endpoint, c.keyHint])).toEqual([
      ['openai', '', ''],
      ['zai', '', ''],
    ]);
    expect(providerCards(null, null)).toEqual([]);
    expect(providerCards([], { ...config, providers: null })).toEqual([]);
  });
});

describe('loadFailureText', () => {
  it.each([
    [{ configured: false, config: false, catalog: false }, ''],
    [{ configured: true, config: false, catalog: false }, 'Не удалось загрузить: настроенные провайдеры'],
    [{ configured: false, config: true, catalog: true }, 'Не удалось загрузить: конфигурация, каталог'],
    [{ configured: true, config: true, catalog: true }, 'Не удалось загрузить: настроенные провайдеры, конфигурация, каталог'],
  ])('%j', (failed, want) => {
    expect(loadFailureText(t, failed)).toBe(want);
  });
});

describe('addableProviders and key labels', () => {
  const catalog = ['sber', 'yandex', 'zai', 'openai'].map(
    (id): CatalogProvider => ({ id, name: id, api_key_env: '', default_endpoint: '', models: [] }),
  );
  it.each([
    [[], ['sber', 'yandex', 'zai', 'openai']],
    [['zai', 'sber'], ['yandex', 'openai']],
    // OpenAI stays on offer: adding it again replaces the configured one.
    [['sber', 'yandex', 'zai', 'openai'], ['openai']],
  ])('configured %j offers %j', (configured, want) => {
    expect(addableProviders(catalog, new Set(configured)).map((p) => p.id)).toEqual(want);
  });

  it.each([
    ['sber', 'Authorization Key'],
    ['openai', 'API ключ'],
    ['yandex', 'API ключ'],
  ])('%s asks for %s', (id, label) => {
    expect(t(keyLabelKey(id))).toBe(label);
  });
});

describe('modelMetaPatch', () => {
  const plain = model();
  const custom = model({ custom_display_name: 'Мой', custom_context_window: 64000, can_reason: true, custom_can_reason: true });

  it('starts from the user overrides, not the effective values', () => {
    expect(modelMetaForm(plain)).toEqual({ displayName: '', context: '', canReason: false });
    expect(modelMetaForm(custom)).toEqual({ displayName: 'Мой', context: '64000', canReason: true });
  });

  it.each([
    ['unchanged', plain, { displayName: '', context: '', canReason: false }, null],
    ['a name, trimmed', plain, { displayName: ' Быстрый ', context: '', canReason: false }, { display_name: 'Быстрый' }],
    ['a context', plain, { displayName: '', context: ' 200000 ', canReason: false }, { context_window: 200000 }],
    ['reasoning on', plain, { displayName: '', context: '', canReason: true }, { can_reason: true }],
    ['clearing the overrides', custom, { displayName: '  ', context: '', canReason: true }, { display_name: '', context_window: 0 }],
    ['the same context typed again', custom, { displayName: 'Мой', context: '64000', canReason: true }, null],
    ['a fractional context', plain, { displayName: '', context: '1.5', canReason: false }, 'invalid'],
    ['a negative context', plain, { displayName: '', context: '-5', canReason: false }, 'invalid'],
    ['words for a context', plain, { displayName: 'x', context: '128k', canReason: false }, 'invalid'],
  ] as const)('%s', (_name, m, form, want) => {
    expect(modelMetaPatch(m, form)).toEqual(want);
  });
});

describe('models page', () => {
  const models = [
    model({ id: 'zai:glm-4', name: 'GLM-4', provider_id: 'zai', provider_name: 'Z.ai' }),
    model({ id: 'openai:gpt-4o', name: 'GPT-4o', custom_display_name: 'Основная' }),
    model({ id: 'yandex:gpt://f/yandexgpt/latest', name: 'YandexGPT', provider_id: 'yandex', provider_name: 'Yandex' }),
    model({ id: 'openai:o3', name: 'o3', can_reason: true }),
  ];

  it.each([
    ['', ['zai:glm-4', 'openai:gpt-4o', 'yandex:gpt://f/yandexgpt/latest', 'openai:o3']],
    ['  ', ['zai:glm-4', 'openai:gpt-4o', 'yandex:gpt://f/yandexgpt/latest', 'openai:o3']],
    ['glm', ['zai:glm-4']], // name, any case
    ['основ', ['openai:gpt-4o']], // the user's display name
    ['gpt-4o', ['openai:gpt-4o']], // the id, though the shown name differs
    ['yandexgpt/latest', ['yandex:gpt://f/yandexgpt/latest']],
    ['openai', ['openai:gpt-4o', 'openai:o3']], // provider name
    ['z.ai', ['zai:glm-4']],
    ['нет такой', []],
  ])('search %j', (query, want) => {
    expect(filterModels(models, query).map((m) => m.id)).toEqual(want);
  });

  it('groups by provider name in name order, keeping the order inside a group', () => {
    expect(groupByProvider(models).map((g) => [g.provider, g.models.map((m) => m.id)])).toEqual([
      ['OpenAI', ['openai:gpt-4o', 'openai:o3']],
      ['Yandex', ['yandex:gpt://f/yandexgpt/latest']],
      ['Z.ai', ['zai:glm-4']],
    ]);
  });

  it('falls back to the provider id for a nameless provider', () => {
    expect(groupByProvider([model({ provider_name: '', provider_id: 'custom' })]).map((g) => g.provider)).toEqual(['custom']);
  });

  it.each([
    [6, false],
    [7, true],
  ])('%i models need search: %s', (n, want) => {
    expect(needsSearch(Array.from({ length: n }, (_, i) => model({ id: `openai:m${i}` })))).toBe(want);
  });

  it.each([
    ['openai:gpt-4o', { name: 'Основная', provider: 'OpenAI', contextK: 128, canReason: false }],
    ['openai:o3', { name: 'o3', provider: 'OpenAI', contextK: 128, canReason: true }],
    ['gone:model', null],
  ])('summary of %s', (current, want) => {
    expect(modelSummary(models, current)).toEqual(want);
  });

  it('rounds the context to thousands and prefers the user override', () => {
    expect(modelSummary([model({ context_window: 32768 })], 'openai:gpt-4o')?.contextK).toBe(33);
    expect(modelSummary([model({ custom_context_window: 1_000_000 })], 'openai:gpt-4o')?.contextK).toBe(1000);
  });
});

describe('failureText', () => {
  it.each([
    [new Error('401 unauthorized'), '401 unauthorized'],
    ['provider "x" not found', 'provider "x" not found'],
    [new Error('  '), 'запасной'],
    [undefined, 'запасной'],
    [{ code: 1 }, 'запасной'],
  ])('%j', (err, want) => {
    expect(failureText(err, 'запасной')).toBe(want);
  });
});
