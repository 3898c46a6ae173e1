import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { renderWithStore, type Handler } from '../chat/composer/testStore';
import type { ModelInfo } from '../state/types';
import { GeneralTab } from './GeneralTab';
import { ModelsTab } from './ModelsTab';
import { ProvidersTab } from './ProvidersTab';
import { Settings } from './Settings';

afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

const catalog = [
  { id: 'sber', name: 'GigaChat', api_key_env: 'GIGACHAT_KEY', default_endpoint: 'https://giga/api/v1', models: [] },
  { id: 'yandex', name: 'Yandex', api_key_env: 'YANDEX_KEY', default_endpoint: 'https://yandex/v1', models: [] },
  { id: 'openai', name: 'OpenAI', api_key_env: 'OPENAI_API_KEY', default_endpoint: 'https://api.openai/v1', models: [] },
];

function providers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    GetConfiguredProviders: () => [
      { id: 'openai', name: 'OpenAI', enabled: true, has_key: true, model_count: 1 },
      { id: 'zai', name: 'Z.ai', enabled: false, has_key: false, model_count: 0 },
    ],
    GetConfig: () => ({
      default_model: '',
      debug: false,
      disable_condense: false,
      locale: 'ru',
      providers: {
        openai: { name: 'OpenAI', endpoint: 'https://api.openai/v1', has_key: true, key_hint: 'sk-a...wxyz', enabled: true },
        zai: { name: 'Z.ai', endpoint: 'https://z/v1', has_key: false, key_hint: '', enabled: false },
      },
    }),
    GetCatalogProviders: () => catalog,
    GetProviderModels: () => [],
    ...over,
  };
}

const card = (name: string) => screen.getByRole('article', { name });

describe('provider cards', () => {
  it('shows the key hint, the missing key and the endpoints, and loads models only for enabled providers', async () => {
    const { named } = renderWithStore(<ProvidersTab />, providers());
    await flush();
    expect(within(card('OpenAI')).getByText('sk-a...wxyz')).toBeTruthy();
    expect(within(card('Z.ai')).getByText('ключ не задан')).toBeTruthy();
    expect(within(card('Z.ai')).getByText('https://z/v1')).toBeTruthy();
    expect(named('GetProviderModels')).toEqual([['openai']]);
  });

  it('names what failed to load and still shows the rest', async () => {
    renderWithStore(
      <ProvidersTab />,
      providers({
        GetCatalogProviders: () => {
          throw new Error('catalog broken');
        },
        GetConfiguredProviders: () => {
          throw new Error('pool broken');
        },
      }),
    );
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Не удалось загрузить: настроенные провайдеры, каталог');
    // The configuration stands in for the failed list.
    expect(card('OpenAI')).toBeTruthy();
    expect(card('Z.ai')).toBeTruthy();
  });

  const edit = async (changes: { name?: string; endpoint?: string; key?: string }) => {
    const result = renderWithStore(<ProvidersTab />, providers());
    await flush();
    const openai = card('OpenAI');
    fireEvent.click(within(openai).getByRole('button', { name: 'Редактировать' }));
    const form = within(openai).getByRole('form', { name: 'Подключение' });
    if (changes.name !== undefined) fireEvent.change(within(form).getByLabelText('Название'), { target: { value: changes.name } });
    if (changes.endpoint !== undefined) fireEvent.change(within(form).getByLabelText('Эндпоинт'), { target: { value: changes.endpoint } });
    if (changes.key !== undefined) fireEvent.change(within(form).getByPlaceholderText('Новый API ключ'), { target: { value: changes.key } });
    return { ...result, save: within(form).getByRole('button', { name: 'Сохранить' }) as HTMLButtonElement };
  };

  it.each([
    ['the name only', { name: ' Рабочий ' }, { name: 'Рабочий' }],
    ['the endpoint only', { endpoint: 'http://localhost:11434/v1 ' }, { endpoint: 'http://localhost:11434/v1' }],
    ['a typed key only', { key: ' sk-new ' }, { api_key: 'sk-new' }],
    ['name and key, endpoint retyped the same', { name: 'B', endpoint: ' https://api.openai/v1 ', key: 'k' }, { name: 'B', api_key: 'k' }],
  ])('the edit form sends %s', async (_name, changes, patch) => {
    const { save, named } = await edit(changes);
    fireEvent.click(save);
    await flush();
    expect(named('UpdateProvider').map(([id, text]) => [id, JSON.parse(text as string)])).toEqual([['openai', patch]]);
    // The model selector learns about the change.
    expect(named('GetAvailableModels').length).toBeGreaterThan(0);
  });

  it('offers no save while nothing changed', async () => {
    const { save, named } = await edit({ name: 'OpenAI ', key: '   ' });
    expect(save.disabled).toBe(true);
    fireEvent.click(save);
    await flush();
    expect(named('UpdateProvider')).toEqual([]);
  });

  it('keeps the form open with the error when the update fails', async () => {
    const result = renderWithStore(
      <ProvidersTab />,
      providers({
        UpdateProvider: () => {
          throw new Error('save config: disk full');
        },
      }),
    );
    await flush();
    const openai = card('OpenAI');
    fireEvent.click(within(openai).getByRole('button', { name: 'Редактировать' }));
    fireEvent.change(within(openai).getByLabelText('Название'), { target: { value: 'Другое' } });
    fireEvent.click(within(openai).getByRole('button', { name: 'Сохранить' }));
    await flush();
    expect(within(openai).getByRole('alert').textContent).toBe('save config: disk full');
    expect((within(openai).getByLabelText('Название') as HTMLInputElement).value).toBe('Другое');
    expect(result.named('GetAvailableModels')).toEqual([]);
  });

  it('asks before removing', async () => {
    const { named } = renderWithStore(<ProvidersTab />, providers());
    await flush();
    const zai = card('Z.ai');
    fireEvent.click(within(zai).getByRole('button', { name: 'Удалить' }));
    expect(within(zai).getByText('Удалить?')).toBeTruthy();
    fireEvent.click(within(zai).getByRole('button', { name: 'Нет' }));
    expect(named('RemoveProvider')).toEqual([]);
    fireEvent.click(within(zai).getByRole('button', { name: 'Удалить' }));
    fireEvent.click(within(zai).getByRole('button', { name: 'Да' }));
    await flush();
    expect(named('RemoveProvider')).toEqual([['zai']]);
  });

  it.each([
    ['success', () => '', 'Подключение работает'],
    ['the returned error text', () => '401: invalid key', '401: invalid key'],
    [
      'a failed call',
      () => {
        throw new Error('timeout');
      },
      'timeout',
    ],
  ])('the test shows %s', async (_name, answer, shown) => {
    renderWithStore(<ProvidersTab />, providers({ TestProvider: answer }));
    await flush();
    fireEvent.click(within(card('OpenAI')).getByRole('button', { name: 'Проверить' }));
    await flush();
    expect(within(card('OpenAI')).getByText(shown)).toBeTruthy();
  });

  it('switches a provider and refreshes the model list', async () => {
    const { named } = renderWithStore(<ProvidersTab />, providers());
    await flush();
    fireEvent.click(within(card('Z.ai')).getByRole('switch'));
    await flush();
    expect(named('ToggleProvider')).toEqual([['zai', true]]);
    expect(named('GetAvailableModels').length).toBeGreaterThan(0);
  });
});

describe('adding a provider', () => {
  const openForm = async (handlers = providers()) => {
    const result = renderWithStore(<ProvidersTab />, handlers);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Добавить провайдер' }));
    return { ...result, form: within(screen.getByRole('form', { name: 'Добавить провайдер' })) };
  };

  it('offers the providers not yet configured and OpenAI, with the default endpoint and the variable', async () => {
    const { form } = await openForm();
    const select = form.getByLabelText('Провайдер') as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['sber', 'yandex', 'openai']);
    expect((form.getByLabelText('Эндпоинт') as HTMLInputElement).value).toBe('https://giga/api/v1');
    expect(form.getByLabelText('Authorization Key')).toBeTruthy();
    expect(form.getByText('Поддерживается переменная окружения: $GIGACHAT_KEY')).toBeTruthy();
    fireEvent.change(select, { target: { value: 'yandex' } });
    expect((form.getByLabelText('Эндпоинт') as HTMLInputElement).value).toBe('https://yandex/v1');
    expect(form.getByLabelText('API ключ')).toBeTruthy();
  });

  it('adds with the key and endpoint trimmed', async () => {
    const { form, named } = await openForm();
    fireEvent.change(form.getByLabelText('Провайдер'), { target: { value: 'yandex' } });
    fireEvent.change(form.getByLabelText('API ключ'), { target: { value: ' AQVN-key ' } });
    fireEvent.change(form.getByLabelText('Эндпоинт'), { target: { value: ' https://other/v1 ' } });
    fireEvent.click(form.getByRole('button', { name: 'Добавить' }));
    await flush();
    expect(named('AddProvider')).toEqual([['yandex', 'AQVN-key', 'https://other/v1']]);
    expect(named('GetAvailableModels').length).toBeGreaterThan(0);
  });

  it('asks before replacing a configured provider', async () => {
    const { form, named } = await openForm();
    fireEvent.change(form.getByLabelText('Провайдер'), { target: { value: 'openai' } });
    fireEvent.change(form.getByLabelText('API ключ'), { target: { value: 'sk-2' } });
    fireEvent.click(form.getByRole('button', { name: 'Добавить' }));
    await flush();
    expect(named('AddProvider')).toEqual([]);
    expect(form.getByText(/Провайдер «OpenAI» уже настроен/)).toBeTruthy();
    fireEvent.click(form.getByRole('button', { name: 'Отмена' }));
    expect(named('AddProvider')).toEqual([]);
    fireEvent.click(form.getByRole('button', { name: 'Добавить' }));
    fireEvent.click(form.getByRole('button', { name: 'Заменить' }));
    await flush();
    expect(named('AddProvider')).toEqual([['openai', 'sk-2', 'https://api.openai/v1']]);
  });

  it('shows the failure and keeps what was typed', async () => {
    const { form } = await openForm(
      providers({
        AddProvider: () => {
          throw new Error('save config: read-only');
        },
      }),
    );
    fireEvent.change(form.getByLabelText('Authorization Key'), { target: { value: 'secret' } });
    fireEvent.click(form.getByRole('button', { name: 'Добавить' }));
    await flush();
    expect(form.getByRole('alert').textContent).toBe('save config: read-only');
    expect((form.getByLabelText('Authorization Key') as HTMLInputElement).value).toBe('secret');
  });
});

describe('provider models', () => {
  const listed: ModelInfo[] = [
    {
      id: 'openai:gpt-4o',
      name: 'GPT-4o',
      provider_id: 'openai',
      provider_name: 'OpenAI',
      context_window: 128000,
      can_reason: false,
      mode: 'native',
      enabled: true,
    },
  ];

  it('switches a model and edits its metadata', async () => {
    const { named } = renderWithStore(<ProvidersTab />, providers({ GetProviderModels: () => listed }));
    await flush();
    const openai = card('OpenAI');
    fireEvent.click(within(openai).getByRole('switch', { name: 'GPT-4o' }));
    await flush();
    expect(named('SetProviderModelEnabled')).toEqual([['openai', 'openai:gpt-4o', false]]);

    fireEvent.click(within(openai).getByRole('button', { name: 'Настроить модель GPT-4o' }));
    fireEvent.change(within(openai).getByLabelText('Контекст (токены)'), { target: { value: '12k' } });
    expect(within(openai).getByText('Контекст — целое число токенов')).toBeTruthy();
    fireEvent.change(within(openai).getByLabelText('Контекст (токены)'), { target: { value: '64000' } });
    fireEvent.click(within(openai).getByLabelText('Поддерживает рассуждения'));
    fireEvent.click(within(openai).getAllByRole('button', { name: 'Сохранить' })[0]!);
    await flush();
    expect(named('UpdateModelConfig').map(([id, m, text]) => [id, m, JSON.parse(text as string)])).toEqual([
      ['openai', 'openai:gpt-4o', { context_window: 64000, can_reason: true }],
    ]);
  });

  it('refreshes from the service and shows its failure', async () => {
    let fail = false;
    const { named } = renderWithStore(
      <ProvidersTab />,
      providers({
        RefreshProviderModels: () => {
          if (fail) throw new Error('list models: 500');
          return listed;
        },
      }),
    );
    await flush();
    const openai = card('OpenAI');
    expect(within(openai).getByText('Нет доступных моделей')).toBeTruthy();
    fireEvent.click(within(openai).getByRole('button', { name: 'Обновить модели' }));
    await flush();
    expect(named('RefreshProviderModels')).toEqual([['openai']]);
    expect(within(openai).getByRole('switch', { name: 'GPT-4o' })).toBeTruthy();
    fail = true;
    fireEvent.click(within(openai).getByRole('button', { name: 'Обновить модели' }));
    await flush();
    expect(within(openai).getByRole('alert').textContent).toBe('list models: 500');
    expect(within(openai).getByRole('switch', { name: 'GPT-4o' })).toBeTruthy();
  });
});

describe('models tab', () => {
  const models = (n: number): ModelInfo[] =>
    Array.from({ length: n }, (_, i) => ({
      id: `openai:m${i}`,
      name: `Модель ${i}`,
      provider_id: 'openai',
      provider_name: 'OpenAI',
      context_window: 32000,
      can_reason: i === 1,
      mode: 'native',
      enabled: true,
    }));

  it('choosing a model sets it and stores it as the default', async () => {
    const list = models(3);
    const { named, store } = renderWithStore(<ModelsTab />, { GetAvailableModels: () => list }, { models: list, currentModel: 'openai:m0' });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: /Модель 2/ }));
    await flush();
    expect(named('SetModel')).toEqual([['openai:m2']]);
    expect(named('UpdateConfig')).toEqual([[JSON.stringify({ default_model: 'openai:m2' })]]);
    expect(store.getState().currentModel).toBe('openai:m2');
    expect(screen.getByRole('button', { name: /Модель 2/ }).getAttribute('aria-pressed')).toBe('true');
  });

  it('searches only above six models', async () => {
    renderWithStore(<ModelsTab />, {}, { models: models(6), currentModel: 'openai:m0' });
    expect(screen.queryByRole('searchbox')).toBeNull();
    cleanup();
    const list = models(8);
    renderWithStore(<ModelsTab />, { GetAvailableModels: () => list }, { models: list, currentModel: 'openai:m1' });
    await flush();
    fireEvent.change(screen.getByRole('searchbox', { name: 'Поиск моделей...' }), { target: { value: 'модель 7' } });
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Модель 732K контекст']);
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'нет такой' } });
    expect(screen.getByText('Ничего не найдено')).toBeTruthy();
  });

  it('says so when there are no models', () => {
    renderWithStore(<ModelsTab />, { GetAvailableModels: () => [] });
    expect(screen.getByText('Нет доступных моделей. Настройте хотя бы один провайдер.')).toBeTruthy();
  });
});

describe('general tab', () => {
  it.each([
    [true, { debugMode: true, devTools: true, debugPanelOpen: false }],
    // Off also closes the open panel.
    [false, { debugMode: false, devTools: false, debugPanelOpen: false }],
  ])('the debug switch turned %s calls the back end and updates the store', async (on, want) => {
    const { named, store } = renderWithStore(<GeneralTab />, {}, { debugMode: !on, devTools: !on, debugPanelOpen: !on });
    fireEvent.click(screen.getByRole('switch', { name: 'Режим отладки' }));
    await flush();
    expect(named('SetDebugMode')).toEqual([[on]]);
    expect(named('UpdateConfig')).toEqual([[JSON.stringify({ debug: on })]]);
    const s = store.getState();
    expect({ debugMode: s.debugMode, devTools: s.devTools, debugPanelOpen: s.debugPanelOpen }).toEqual(want);
  });

  it('leaves debug mode as it was when the back end refuses it', async () => {
    const { named, store } = renderWithStore(
      <GeneralTab />,
      {
        SetDebugMode: () => {
          throw new Error('no session');
        },
      },
      { debugMode: false, devTools: false },
    );
    fireEvent.click(screen.getByRole('switch', { name: 'Режим отладки' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('no session');
    expect(named('UpdateConfig')).toEqual([]);
    expect([store.getState().debugMode, store.getState().devTools]).toEqual([false, false]);
    expect(screen.getByRole('switch', { name: 'Режим отладки' }).getAttribute('aria-checked')).toBe('false');
  });

  it('switches the language and stores it', async () => {
    const { named, store } = renderWithStore(<GeneralTab />, {}, { locale: 'ru' });
    fireEvent.click(screen.getByRole('radio', { name: 'English' }));
    await flush();
    expect(store.getState().locale).toBe('en');
    expect(named('UpdateConfig')).toEqual([[JSON.stringify({ locale: 'en' })]]);
  });

  it('shows a failed save', async () => {
    renderWithStore(<GeneralTab />, {
      UpdateConfig: () => {
        throw new Error('save config: denied');
      },
    });
    fireEvent.click(screen.getByRole('radio', { name: 'English' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('save config: denied');
  });
});

describe('settings view', () => {
  it('opens on the providers tab, moves between tabs with the arrows and closes back to the chat', async () => {
    const { store } = renderWithStore(<Settings />, providers(), { view: 'settings' });
    await flush();
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['Провайдеры', 'Модели', 'Общее', 'MCP']);
    expect(tabs[0]!.getAttribute('aria-selected')).toBe('true');
    tabs[0]!.focus();
    fireEvent.keyDown(tabs[0]!, { key: 'ArrowRight' });
    // Focus moves on the next turn; the focused tab opens its content.
    await waitFor(() => expect(document.activeElement).toBe(tabs[1]));
    await waitFor(() => expect(screen.getByText('Модель по умолчанию')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(store.getState().view).toBe('chat');
  });
});
