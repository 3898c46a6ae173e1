import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { fakeBackend, type Handler } from './chat/composer/testStore';
import { createI18n, translatorFor } from './i18n';
import { createAppStore } from './state/store';
import type { Conversation } from './state/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const snapshot = (needsBootstrap: boolean) => ({
  needs_bootstrap: needsBootstrap,
  projects: needsBootstrap ? null : [{ id: 'default', name: 'default', created_at: 0, updated_at: 0 }],
  active_project_id: 'default',
  chats: needsBootstrap ? null : [{ id: 'c1', title: 'Первый', project_id: 'default', created_at: 1 }],
  current_model: '',
});

const catalog = [
  { id: 'openai', name: 'OpenAI', api_key_env: 'OPENAI_API_KEY', default_endpoint: 'https://api.example/v1', models: [] },
];

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
});

function mount(handlers: Record<string, Handler>, locale = 'ru') {
  const { backend, calls } = fakeBackend(handlers);
  const i18n = createI18n('ru');
  const store = createAppStore({ backend, t: translatorFor(i18n), log: () => {} });
  handlers['GetConfig'] ??= () => ({ locale });
  act(() => root.render(<App store={store} backend={backend} i18n={i18n} browserLanguage={() => 'ru-RU'} theme={null} />));
  return { store, calls, named: (m: string) => calls.filter(([n]) => n === m) };
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

function button(text: string): HTMLButtonElement {
  const found = [...container.querySelectorAll('button')].find((b) => b.textContent === text);
  if (!found) throw new Error(`no button "${text}" in: ${container.textContent}`);
  return found;
}

// The conversation titles the side panel lists.
function sidePanelTitles(): string[] {
  return [...container.querySelectorAll('.side-panel .side-chat-open')].map((b) => b.textContent ?? '');
}

// React tracks input values itself: set through the native setter so the change is seen.
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('start-up screens', () => {
  it('shows the loading text, then the error screen, and retries from the start', async () => {
    let fail = true;
    const { store, named } = mount({
      GetBootstrapSnapshot: () => {
        if (fail) throw new Error('bridge down');
        return snapshot(false);
      },
    });
    expect(container.textContent).toContain('Загрузка...');
    await act(() => store.getState().start());
    expect(container.textContent).toContain('Ошибка запуска');
    expect(container.textContent).toContain('Не удалось инициализировать состояние приложения.');

    fail = false;
    const before = named('GetBootstrapSnapshot').length;
    act(() => button('Повторить').click());
    await flush();
    expect(named('GetBootstrapSnapshot').length).toBe(before + 1);
    expect(sidePanelTitles()).toContain('Первый');
  });

  it('catches a rendering failure with its message and recovers on retry', async () => {
    const { store } = mount({ GetBootstrapSnapshot: () => snapshot(false) });
    await act(() => store.getState().start());
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    act(() => store.setState({ conversations: [null as unknown as Conversation] }));
    spy.mockRestore();
    expect(container.textContent).toContain('Ошибка запуска');
    expect(container.querySelector('.stack')).not.toBeNull();

    act(() => button('Повторить').click());
    await flush();
    expect(sidePanelTitles()).toContain('Первый');
  });

  it('follows the configured locale', async () => {
    const { store } = mount({ GetBootstrapSnapshot: () => snapshot(true), GetCatalogProviders: () => catalog }, 'en');
    await act(() => store.getState().start());
    await flush();
    expect(container.textContent).toContain('Connect a provider');
  });
});

describe('the chat screen', () => {
  it('is headed for screen readers by the open conversation\'s title', async () => {
    const { store } = mount({ GetBootstrapSnapshot: () => snapshot(false) });
    await act(() => store.getState().start());
    await flush();
    const headings = () => [...container.querySelectorAll('h1')].map((h) => [h.textContent, h.className]);
    expect(headings()).toEqual([['Первый', 'visually-hidden']]);
    await act(() => store.getState().renameConversation('c1', 'Отчёт'));
    expect(headings()).toEqual([['Отчёт', 'visually-hidden']]);
  });
});

describe('first-run screen', () => {
  it('enables the start button once an opened card has a key and restarts after saving', async () => {
    let configured = false;
    const { store, named } = mount({
      GetBootstrapSnapshot: () => snapshot(!configured),
      GetCatalogProviders: () => catalog,
      SaveBootstrapConfig: () => {
        configured = true;
      },
    });
    await act(() => store.getState().start());
    await flush();
    expect(container.textContent).toContain('GPT-4o, o1, o3 и совместимые');
    const start = button('Начать работу');
    expect(start.disabled).toBe(true);

    act(() => button('OpenAIGPT-4o, o1, o3 и совместимые').click());
    expect(container.textContent).toContain('OPENAI_API_KEY');
    expect((container.querySelector('#bootstrap-openai-endpoint') as HTMLInputElement).value).toBe('https://api.example/v1');
    type(container.querySelector('#bootstrap-openai-key') as HTMLInputElement, 'sk-test');
    expect(start.disabled).toBe(false);

    vi.useFakeTimers();
    act(() => button('English').click());
    expect(container.textContent).toContain('Get started');
    act(() => (container.querySelector('form') as HTMLFormElement).requestSubmit());
    await flush();
    expect(container.textContent).toContain('Done! Starting Orvex...');
    expect(JSON.parse(named('SaveBootstrapConfig')[0]![1][0] as string)).toEqual([
      { id: 'openai', name: 'OpenAI', api_key: 'sk-test', endpoint: 'https://api.example/v1' },
    ]);
    expect(named('UpdateConfig').map(([, a]) => a[0])).toEqual(['{"locale":"en"}', '{"locale":"en"}']);

    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    vi.useRealTimers();
    await flush();
    expect(sidePanelTitles()).toContain('Первый');
  });

  it('shows the save error and keeps what was typed', async () => {
    const { store } = mount({
      GetBootstrapSnapshot: () => snapshot(true),
      GetCatalogProviders: () => catalog,
      SaveBootstrapConfig: () => {
        throw new Error('config.json: read-only file system');
      },
    });
    await act(() => store.getState().start());
    await flush();
    act(() => button('OpenAIGPT-4o, o1, o3 и совместимые').click());
    type(container.querySelector('#bootstrap-openai-key') as HTMLInputElement, 'sk-test');
    act(() => (container.querySelector('form') as HTMLFormElement).requestSubmit());
    await flush();
    expect(container.querySelector('[role=alert]')?.textContent).toBe('config.json: read-only file system');
    expect((container.querySelector('#bootstrap-openai-key') as HTMLInputElement).value).toBe('sk-test');
    expect(button('Начать работу').disabled).toBe(false);
  });
});
