import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { type ReactNode } from 'react';
import { I18nextProvider } from 'react-i18next';
import { VirtuosoMockContext } from 'react-virtuoso';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createI18n, translatorFor } from '../../i18n';
import { AppStoreContext } from '../../state/context';
import { createAppStore } from '../../state/store';
import type { Message, ToolCall } from '../../state/types';
import { MessageList } from './MessageList';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Counts renders of every text the Markdown renderer is given, so a test can tell which parts of
// the list rendered again.
const markdownRenders = new Map<string, number>();
vi.mock('../../markdown', () => ({
  Markdown: ({ text }: { text: string }) => {
    markdownRenders.set(text, (markdownRenders.get(text) ?? 0) + 1);
    return <div className="markdown">{text}</div>;
  },
}));

beforeEach(() => markdownRenders.clear());
afterEach(cleanup);

function setup(messages: Message[], extra: Record<string, unknown> = {}) {
  const store = createAppStore({ backend: { call: () => Promise.resolve(null) }, t: translatorFor(i18n), log: () => {} });
  store.setState({
    phase: 'ready',
    conversations: [{ id: 'c1', title: 'Чат', messages, messagesLoaded: true, createdAt: 0, projectId: 'default', model: '' }],
    activeConversationId: 'c1',
    ...extra,
  });
  return { store, view: renderList(store) };
}

const i18n = createI18n('ru');

function renderList(store: ReturnType<typeof createAppStore>) {
  const wrap = ({ children }: { children: ReactNode }) => (
    <I18nextProvider i18n={i18n}>
      <AppStoreContext.Provider value={store}>
        <VirtuosoMockContext.Provider value={{ viewportHeight: 4000, itemHeight: 100 }}>{children}</VirtuosoMockContext.Provider>
      </AppStoreContext.Provider>
    </I18nextProvider>
  );
  return render(<MessageList />, { wrapper: wrap });
}

const user = (id: string, text: string): Message => ({ id, role: 'user', text, createdAt: 0, blocks: [{ kind: 'text', content: text }] });
const finished = (id: string, text: string): Message => ({
  id,
  role: 'assistant',
  text,
  streaming: false,
  createdAt: 0,
  blocks: [{ kind: 'text', content: text }],
  toolCalls: [],
});
const streamingReply = (id: string): Message => ({
  id,
  role: 'assistant',
  text: '',
  streaming: true,
  createdAt: 0,
  blocks: [],
  toolCalls: [],
});

describe('streaming', () => {
  it('shows the caret after the last text block only while the message streams', () => {
    const { store, view } = setup([user('u1', 'привет'), streamingReply('m1')]);
    const token = (t: string) => act(() => store.getState().handleEvent('chat:token', { messageId: 'm1', token: t }));
    token('Первая часть.');
    act(() =>
      store.getState().handleEvent('chat:tool-call', { messageId: 'm1', id: 'tc-1', name: 'read', formatted: 'read a.txt' }),
    );
    token('Вторая часть.');
    const carets = view.container.querySelectorAll('[data-testid="caret"]');
    expect(carets).toHaveLength(1);
    expect(carets[0]!.parentElement!.textContent).toContain('Вторая часть.');
    expect(screen.getByRole('status').textContent).toBe('Выполняю: Прочитать файл');

    act(() => store.getState().handleEvent('chat:done', { messageId: 'm1' }));
    expect(view.container.querySelector('[data-testid="caret"]')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('does not render a finished message again while another one streams', () => {
    const { store } = setup([user('u1', 'первый'), finished('m0', 'Готовый ответ'), user('u2', 'второй'), streamingReply('m1')]);
    const finishedBefore = store.getState().conversations[0]!.messages[1];
    const before = markdownRenders.get('Готовый ответ');
    expect(before).toBeGreaterThan(0);
    for (const t of ['Раз', ' два', ' три']) {
      act(() => store.getState().handleEvent('chat:token', { messageId: 'm1', token: t }));
    }
    act(() => store.getState().handleEvent('chat:usage', { messageId: 'm1', totalTokens: 10, promptTokens: 7, completionTokens: 3 }));
    expect(markdownRenders.get('Раз два три')).toBeGreaterThan(0);
    expect(markdownRenders.get('Готовый ответ')).toBe(before);
    // What lets the memoised message skip its render: the store hands it the very same object.
    expect(store.getState().conversations[0]!.messages[1]).toBe(finishedBefore);
  });
});

describe('a page opened in the middle of a run', () => {
  it('shows the answer so far with its caret and status, then the rest as it streams, and the end', async () => {
    const partial: Message = { ...streamingReply('m1'), text: 'Первая часть', blocks: [{ kind: 'text', content: 'Первая часть' }] };
    const answers: Record<string, unknown> = {
      GetBootstrapSnapshot: {
        needs_bootstrap: false,
        projects: [],
        active_project_id: 'default',
        chats: [{ id: 'c1', title: 'Чат', project_id: 'default', created_at: 1 }],
        current_model: '',
      },
      GetConfig: {},
      GetConversationState: { messages: [user('u1', 'привет'), partial], running: true, messageId: 'm1', seq: 12, confirm: null, ask: null },
    };
    const store = createAppStore({ backend: { call: (m) => Promise.resolve(answers[m] ?? null) }, t: translatorFor(i18n), log: () => {} });
    const view = renderList(store);
    await act(() => store.getState().start());
    const caret = () => view.container.querySelector('[data-testid="caret"]');
    expect(caret()?.parentElement?.textContent).toContain('Первая часть');
    expect(screen.getByRole('status').textContent).toBe('Думаю');

    const event = (name: string, seq: number, extra: Record<string, unknown>) =>
      act(() => store.getState().handleEvent(name, { conversationId: 'c1', messageId: 'm1', seq, at: 1, ...extra }));
    event('chat:token', 12, { token: ' (уже показано)' });
    event('chat:token', 14, { token: ', вторая часть', firstSeq: 13 });
    expect(caret()?.parentElement?.textContent).toContain('Первая часть, вторая часть');
    expect(view.container.textContent).not.toContain('уже показано');
    event('chat:done', 15, { content: '' });
    expect(caret()).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByText('Первая часть, вторая часть')).toBeTruthy();
  });
});

describe('tool calls', () => {
  const call = (id: string, name: string, formatted: string, extra: Partial<ToolCall> = {}): ToolCall => ({
    id,
    name,
    formatted,
    status: 'done',
    result: `result of ${id}`,
    ...extra,
  });

  it('folds four reads into a closed group and shows the exec call alone', () => {
    const calls = [
      call('tc-1', 'read', 'read a.md'),
      call('tc-2', 'read', 'read b.md'),
      call('tc-3', 'read', 'read c.md'),
      call('tc-4', 'read', 'read d.md'),
      call('tc-5', 'exec', 'exec ls -la'),
    ];
    const msg: Message = {
      ...finished('m1', 'итог'),
      blocks: [...calls.map((c) => ({ kind: 'tool' as const, toolCallId: c.id })), { kind: 'text', content: 'итог' }],
      toolCalls: calls,
    };
    setup([user('u1', 'посмотри'), msg]);
    const group = screen.getByRole('button', { name: /Файлы: 4 действия/ });
    expect(group.getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByText('read a.md')).toBeNull();
    const exec = screen.getByRole('button', { name: /Выполнить команду/ });
    expect(within(exec).getByText('exec ls -la')).toBeTruthy();

    // Keyboard users open the group and a call's result.
    fireEvent.click(group);
    expect(screen.getByText('read c.md')).toBeTruthy();
    fireEvent.click(exec);
    expect(screen.getByText('result of tc-5')).toBeTruthy();
  });

  it('shows a call that can never finish as interrupted, not running', () => {
    const msg: Message = {
      ...finished('m1', ''),
      blocks: [{ kind: 'tool', toolCallId: 'tc-1' }],
      toolCalls: [{ id: 'tc-1', name: 'exec', formatted: 'exec make', status: 'running' }],
    };
    setup([user('u1', 'собери'), msg]);
    expect(screen.getByRole('img', { name: 'Прервано' })).toBeTruthy();
    expect(screen.queryByRole('img', { name: 'Выполняется' })).toBeNull();
  });
});

describe('welcome', () => {
  it('fills the draft from a starter, and starters are disabled while running', () => {
    const { store } = setup([], {
      mcp: [
        { name: 'a', connected: true, toolCount: 2 },
        { name: 'b', connected: false, toolCount: 0 },
      ],
    });
    expect(screen.getByText('Чем могу помочь?')).toBeTruthy();
    expect(screen.getByText('Общее')).toBeTruthy();
    expect(screen.getByText(/MCP:\s*1/)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /Составь план задачи/ }));
    expect(store.getState().draft).toBe('Помоги составить план задачи с этапами, рисками и критериями готовности.');

    act(() => store.setState({ runs: { c1: 'm1' }, draft: '' }));
    const review = screen.getByRole('button', { name: /Проведи код-ревью/ }) as HTMLButtonElement;
    expect(review.disabled).toBe(true);
    fireEvent.click(review);
    expect(store.getState().draft).toBe('');
  });
});

describe('reasoning box', () => {
  it.each<[string, boolean, boolean]>([
    ['closes once the reasoning ends', false, false],
    ['stays open when the user opened it', true, true],
  ])('%s', (_name, reopen, openAfter) => {
    const { store } = setup([user('u1', 'вопрос'), streamingReply('m1')]);
    act(() => store.getState().handleEvent('chat:reasoning', { messageId: 'm1', token: 'взвешиваю варианты' }));
    const head = screen.getByRole('button', { name: /Размышляю/ });
    expect(head.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByText('взвешиваю варианты')).toBeTruthy();
    if (reopen) {
      fireEvent.click(head);
      fireEvent.click(head);
    }
    act(() => store.getState().handleEvent('chat:token', { messageId: 'm1', token: 'Ответ' }));
    expect(screen.getByRole('button', { name: /Размышлял \d+ секунд/ }).getAttribute('aria-expanded')).toBe(String(openAfter));
    expect(screen.queryByText('взвешиваю варианты') !== null).toBe(openAfter);
  });
});

describe('copy button', () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, () => Promise<void>, string]>([
    ['confirms a copy for two seconds', () => Promise.resolve(), 'Скопировано'],
    ['says nothing when the clipboard refuses', () => Promise.reject(new Error('denied')), 'Копировать сообщение'],
  ])('%s', async (_name, result, label) => {
    const writeText = vi.fn(result);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    vi.useFakeTimers();
    setup([user('u1', 'строка 1\n  строка 2')]);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Копировать сообщение' }));
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledWith('строка 1\n  строка 2');
    expect(screen.getByRole('button', { name: label })).toBeTruthy();
    act(() => vi.advanceTimersByTime(2100));
    expect(screen.getByRole('button', { name: 'Копировать сообщение' })).toBeTruthy();
  });
});

