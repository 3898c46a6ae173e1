import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import type { Message, ModelInfo } from '../../state/types';
import { conversation, renderWithStore } from '../composer/testStore';
import { ThemeContext } from '../../theme/context';
import { createThemeController } from '../../theme/theme';
import { TopBar } from './TopBar';

beforeAll(() => {
  // The menu measures its trigger; jsdom has no layout to observe.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const message: Message = { id: 'u1', role: 'user', text: 'привет', createdAt: 0 };

function state(over: Partial<ReturnType<typeof conversation>> = {}) {
  return { conversations: [conversation({ messages: [message], ...over })], activeConversationId: 'c1' };
}

describe('TopBar title', () => {
  const edit = () => {
    fireEvent.doubleClick(screen.getByText('Первый'));
    return screen.getByRole('textbox', { name: 'Двойной клик для переименования' }) as HTMLInputElement;
  };

  it.each([
    ['Enter saves the trimmed title', '  Второй  ', (i: HTMLInputElement) => fireEvent.keyDown(i, { key: 'Enter' }), [['c1', 'Второй']], 'Второй'],
    ['blur saves', 'Третий', (i: HTMLInputElement) => fireEvent.blur(i), [['c1', 'Третий']], 'Третий'],
    ['Escape cancels', 'Другой', (i: HTMLInputElement) => fireEvent.keyDown(i, { key: 'Escape' }), [], 'Первый'],
    ['a blank title is refused', '   ', (i: HTMLInputElement) => fireEvent.keyDown(i, { key: 'Enter' }), [], 'Первый'],
  ])('%s', async (_name, typed, finish, renames, shown) => {
    const { named } = renderWithStore(<TopBar />, {}, state());
    const input = edit();
    expect(input.value).toBe('Первый');
    fireEvent.change(input, { target: { value: typed } });
    finish(input);
    await flush();
    expect(named('RenameConversation')).toEqual(renames);
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('Escape in the editor does not reach the window, where it would stop the run', () => {
    renderWithStore(<TopBar />, {}, state());
    let reached = false;
    const listener = () => (reached = true);
    window.addEventListener('keydown', listener);
    fireEvent.keyDown(edit(), { key: 'Escape' });
    window.removeEventListener('keydown', listener);
    expect(reached).toBe(false);
  });

  it('shows the project before the title outside the shared project, and the product name without a conversation', () => {
    const projects = [{ id: 'p1', name: 'Сайт', created_at: 0, updated_at: 0 }];
    const { store } = renderWithStore(<TopBar />, {}, { ...state({ projectId: 'p1' }), projects });
    expect(screen.getByText('Сайт')).toBeTruthy();
    act(() => store.setState({ activeConversationId: null }));
    expect(screen.queryByText('Сайт')).toBeNull();
    expect(screen.getByText('Орвекс')).toBeTruthy();
  });
});

describe('TopBar buttons', () => {
  it('exports the active conversation, and not an empty one', async () => {
    const { named, store } = renderWithStore(<TopBar />, {}, state());
    fireEvent.click(screen.getByRole('button', { name: 'Экспорт в Markdown' }));
    await flush();
    expect(named('ExportConversationMarkdown').map(([id]) => id)).toEqual(['c1']);
    act(() => store.setState(state({ messages: [] })));
    expect(screen.getByRole('button', { name: 'Экспорт в Markdown' })).toHaveProperty('disabled', true);
  });

  it('shows the plan badge only while the latest plan has open steps', () => {
    const plan = (status: string) => ({
      goal: 'Цель',
      notes: '',
      steps: [
        { id: '1', description: 'Шаг 1', status: 'completed' },
        { id: '2', description: 'Шаг 2', status },
      ],
    });
    const { store } = renderWithStore(<TopBar />, {}, state({ messages: [{ ...message, plan: plan('in_progress') }] }));
    expect(screen.getByRole('button', { name: 'План: 1/2' })).toBeTruthy();
    act(() => store.setState(state({ messages: [{ ...message, plan: plan('cancelled') }] })));
    expect(screen.queryByRole('button', { name: /План:/ })).toBeNull();
  });
});

describe('TopBar model selector', () => {
  const models: ModelInfo[] = [
    { id: 'openai:gpt', name: 'GPT', provider_id: 'openai', provider_name: 'OpenAI', context_window: 128_000, can_reason: false, mode: '', enabled: true },
    { id: 'zai:glm', name: 'GLM', provider_id: 'zai', provider_name: 'Z.AI', context_window: 32_000, can_reason: false, mode: 'compatible', enabled: true },
  ];

  it('reloads the models on opening and sets the chosen one', async () => {
    const { named, store } = renderWithStore(<TopBar />, { GetAvailableModels: () => models }, { ...state(), currentModel: 'openai:gpt', models });
    const trigger = screen.getByRole('button', { name: 'GPT' });
    fireEvent.keyDown(trigger, { key: 'Enter' });
    await flush();
    expect(named('GetAvailableModels')).toHaveLength(1);
    expect(screen.getByText('Z.AI')).toBeTruthy();
    expect(screen.getByText('совместимый')).toBeTruthy();
    expect(screen.getByText('32K')).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitemradio', { name: /GLM/ }));
    await flush();
    expect(named('SetModel')).toEqual([['zai:glm']]);
    expect(store.getState().currentModel).toBe('zai:glm');
  });

  it('says so when there are no models', async () => {
    renderWithStore(<TopBar />, { GetAvailableModels: () => [] }, { ...state(), currentModel: 'openai:gone' });
    fireEvent.keyDown(screen.getByRole('button', { name: 'openai:gone' }), { key: 'Enter' });
    await flush();
    expect(screen.getByText('Нет доступных моделей')).toBeTruthy();
  });
});

describe('TopBar theme button', () => {
  it.each<[string, 'system' | 'dark', boolean]>([
    ['locked in system mode, yet reachable by Tab', 'system', true],
    ['switches in dark mode', 'dark', false],
  ])('%s', (_name, mode, locked) => {
    const stored = new Map<string, string>([['orvex-theme', mode]]);
    const controller = createThemeController({
      storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
      media: null,
      root: null,
    });
    renderWithStore(
      <ThemeContext.Provider value={controller}>
        <TopBar />
      </ThemeContext.Provider>,
      {},
      state(),
    );
    const button = screen.getByRole('button', { name: locked ? 'Системная (изменить в настройках)' : 'Сменить тему' });
    expect(button.hasAttribute('disabled')).toBe(false);
    expect(button.getAttribute('aria-disabled')).toBe(String(locked));
    fireEvent.click(button);
    expect(controller.mode()).toBe(locked ? 'system' : 'light');
  });
});
