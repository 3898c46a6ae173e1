import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { conversation, renderWithStore, type Handler } from '../chat/composer/testStore';
import { DebugPanel } from './DebugPanel';

interface Deferred {
  resolve(value: unknown): void;
  reject(err: unknown): void;
}

// A back end whose dumps answer only when the test says so, in any order.
function slowDumps() {
  const pending: { method: string; deferred: Deferred }[] = [];
  const handler = (method: string): Handler => () =>
    new Promise((resolve, reject) => pending.push({ method, deferred: { resolve, reject } }));
  return {
    pending,
    handlers: {
      DumpContext: handler('DumpContext'),
      DumpWorkingMemory: handler('DumpWorkingMemory'),
      DumpBlocks: handler('DumpBlocks'),
    },
  };
}

const conversations = [conversation({ id: 'c1' }), conversation({ id: 'c2', title: 'Второй' })];

async function settle(): Promise<void> {
  await act(async () => {
    await Promise.resolve();
  });
}

// Radix tabs switch on mouse down, as a pointer user presses them.
function chooseTab(name: string): void {
  fireEvent.mouseDown(screen.getByRole('tab', { name }), { button: 0 });
}

afterEach(() => {
  cleanup();
});

describe('DebugPanel', () => {
  it('shows a dump pretty-printed, and the empty and failed answers in words', async () => {
    const answers: Record<string, Handler> = {
      DumpContext: () => '[{"role":"system","content":"x"}]',
      DumpWorkingMemory: () => '',
      DumpBlocks: () => {
        throw new Error('timeout: DumpBlocks');
      },
    };
    renderWithStore(<DebugPanel />, answers, { conversations, activeConversationId: 'c1' });
    expect(await screen.findByText(/"role": "system"/)).toBeTruthy();

    chooseTab('Память');
    expect(await screen.findByText('Нет данных')).toBeTruthy();

    chooseTab('Блоки');
    expect((await screen.findByRole('alert')).textContent).toBe('Ошибка: timeout: DumpBlocks');
  });

  it('asks again on tab change, conversation change and refresh', async () => {
    const { named, calls, store } = renderWithStore(<DebugPanel />, { DumpContext: () => '[1]', DumpBlocks: () => '[2]' }, {
      conversations,
      activeConversationId: 'c1',
    });
    await settle();
    const dumps = () => calls.map(([m]) => m).filter((m) => m.startsWith('Dump'));
    expect(dumps()).toEqual(['DumpContext']);

    chooseTab('Блоки');
    await settle();
    act(() => store.setState({ activeConversationId: 'c2' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Обновить' }));
    await settle();
    expect(dumps()).toEqual(['DumpContext', 'DumpBlocks', 'DumpBlocks', 'DumpBlocks']);
    // An unrelated change of the store asks nothing.
    act(() => store.setState({ draft: 'typing' }));
    await settle();
    expect(named('DumpBlocks')).toHaveLength(3);
  });

  it('never lets a slow answer of an earlier tab or conversation replace a newer one', async () => {
    const { pending, handlers } = slowDumps();
    const { store } = renderWithStore(<DebugPanel />, handlers, { conversations, activeConversationId: 'c1' });
    await settle();
    chooseTab('Блоки');
    await settle();
    act(() => store.setState({ activeConversationId: 'c2' }));
    await settle();
    expect(pending.map((p) => p.method)).toEqual(['DumpContext', 'DumpBlocks', 'DumpBlocks']);

    // The newest answer lands first, then both older ones arrive late.
    await act(async () => pending[2]!.deferred.resolve('["blocks of c2"]'));
    await act(async () => pending[1]!.deferred.resolve('["blocks of c1"]'));
    await act(async () => pending[0]!.deferred.reject(new Error('late failure')));
    expect(screen.getByText(/blocks of c2/)).toBeTruthy();
    expect(screen.queryByText(/blocks of c1/)).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('closes through the store, which turns debug mode off, and leaves Escape alone', async () => {
    const { store, named } = renderWithStore(<DebugPanel />, { DumpContext: () => '[1]' }, {
      conversations,
      activeConversationId: 'c1',
      debugPanelOpen: true,
      debugMode: true,
    });
    await settle();
    fireEvent.keyDown(screen.getByRole('tab', { name: 'Контекст' }), { key: 'Escape' });
    expect(store.getState().debugPanelOpen).toBe(true);
    expect(named('SetDebugMode')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    await settle();
    expect(store.getState().debugPanelOpen).toBe(false);
    expect(named('SetDebugMode')).toEqual([[false]]);
  });

  it('copies the shown dump and says so', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    renderWithStore(<DebugPanel />, { DumpContext: () => '{"a":1}' }, { conversations, activeConversationId: 'c1' });
    await screen.findByText(/"a": 1/);
    fireEvent.click(screen.getByRole('button', { name: 'Копировать' }));
    expect(await screen.findByRole('button', { name: 'Скопировано' })).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith('{\n  "a": 1\n}');
  });

  it('has nothing to copy while the dump is empty', async () => {
    renderWithStore(<DebugPanel />, { DumpContext: () => '[]' }, { conversations, activeConversationId: 'c1' });
    await screen.findByText('Нет данных');
    expect((screen.getByRole('button', { name: 'Копировать' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
