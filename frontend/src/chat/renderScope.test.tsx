// While an answer streams, only the message list may render: the side panel and the top bar show
// nothing a token changes. Counted with React's Profiler over the real store, driven by the
// store's own event handler.
import { act, cleanup, screen, waitFor } from '@testing-library/react';
import { Profiler, type ReactNode } from 'react';
import { VirtuosoMockContext } from 'react-virtuoso';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import type { Message } from '../state/types';
import { conversation, renderWithStore } from './composer/testStore';
import { MessageList } from './messages/MessageList';
import { SidePanel } from './side/SidePanel';
import { TopBar } from './top/TopBar';

beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

afterEach(cleanup);

const question: Message = { id: 'u1', role: 'user', text: 'Расскажи', createdAt: 0, blocks: [{ kind: 'text', content: 'Расскажи' }] };
const answer: Message = { id: 'm1', role: 'assistant', text: '', streaming: true, createdAt: 0, blocks: [], toolCalls: [] };

function setup() {
  const renders = { side: 0, top: 0, list: 0 };
  const counted = (id: keyof typeof renders, node: ReactNode) => (
    <Profiler id={id} onRender={() => void renders[id]++}>
      {node}
    </Profiler>
  );
  const other = conversation({ id: 'c2', title: 'Другой', messages: [] });
  const { store } = renderWithStore(
    <VirtuosoMockContext.Provider value={{ viewportHeight: 4000, itemHeight: 100 }}>
      {counted('side', <SidePanel />)}
      {counted('top', <TopBar />)}
      {counted('list', <MessageList />)}
    </VirtuosoMockContext.Provider>,
    {},
    {
      conversations: [conversation({ messages: [question, answer] }), other],
      activeConversationId: 'c1',
    },
  );
  return { store, renders };
}

const answerText = (store: ReturnType<typeof setup>['store']) =>
  store.getState().conversations.find((c) => c.id === 'c1')?.messages.find((m) => m.id === 'm1')?.text;

describe('what a streamed answer renders', () => {
  it('tokens render the message list alone, not the side panel or the top bar', async () => {
    const { store, renders } = setup();
    const before = { ...renders };
    const tokens = ['Первый ', 'абзац ', 'ответа.\n\n', 'Второй ', 'абзац.'];
    for (const token of tokens) {
      act(() => store.getState().handleEvent('chat:token', { messageId: 'm1', token }));
    }
    await waitFor(() => expect(answerText(store)).toBe(tokens.join('')));
    await waitFor(() => expect(screen.getByText('Второй абзац.')).toBeTruthy());

    expect(renders.list).toBeGreaterThan(before.list);
    expect(renders.side).toBe(before.side);
    expect(renders.top).toBe(before.top);
  });

  it('what the bar and the panel show still reaches them: a plan, a new title', async () => {
    const { store, renders } = setup();
    expect(screen.queryByRole('button', { name: /План/ })).toBeNull();
    const top = renders.top;
    act(() =>
      store.getState().handleEvent('chat:plan', {
        messageId: 'm1',
        goal: 'Цель',
        steps: [
          { id: 's1', description: 'Шаг один', status: 'completed' },
          { id: 's2', description: 'Шаг два', status: 'in_progress' },
        ],
      }),
    );
    await waitFor(() => expect(screen.getByText(/1.*2/, { selector: '.top-bar-badge' })).toBeTruthy());
    expect(renders.top).toBeGreaterThan(top);

    // Tokens after the plan leave the badge as it is and the bar alone.
    const withPlan = renders.top;
    act(() => store.getState().handleEvent('chat:token', { messageId: 'm1', token: 'ещё' }));
    await waitFor(() => expect(answerText(store)).toBe('ещё'));
    expect(renders.top).toBe(withPlan);

    const side = renders.side;
    act(() =>
      store.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === 'c2' ? { ...c, title: 'Переименован' } : c)) })),
    );
    expect(renders.side).toBeGreaterThan(side);
    expect(screen.getByRole('button', { name: 'Переименован' })).toBeTruthy();
  });
});
