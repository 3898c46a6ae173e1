import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import type { AskRequest } from '../../state/types';
import { Composer } from './Composer';
import { conversation, renderWithStore } from './testStore';

afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const area = () => screen.getByRole('textbox') as HTMLTextAreaElement;

function typeDraft(text: string) {
  fireEvent.change(area(), { target: { value: text } });
}

const ready = { conversations: [conversation()], activeConversationId: 'c1' };

describe('Composer sending', () => {
  it('sends on Enter and clears the draft', async () => {
    const { named, store } = renderWithStore(<Composer />, { SendMessage: () => 'm1' }, ready);
    typeDraft('  привет  ');
    fireEvent.keyDown(area(), { key: 'Enter' });
    expect(store.getState().draft).toBe('');
    await flush();
    expect(named('SendMessage')).toEqual([['привет', 'c1']]);
    expect(area().value).toBe('');
  });

  it.each([
    ['Shift+Enter', { key: 'Enter', shiftKey: true }],
    ['Enter during IME composition', { key: 'Enter', isComposing: true }],
  ])('%s does not send', async (_name, init) => {
    const { named, store } = renderWithStore(<Composer />, { SendMessage: () => 'm1' }, ready);
    typeDraft('привет');
    fireEvent.keyDown(area(), init);
    await flush();
    expect(named('SendMessage')).toEqual([]);
    expect(store.getState().draft).toBe('привет');
  });

  it('gives the text back when the send is refused', async () => {
    const { named, store } = renderWithStore(
      <Composer />,
      {
        SendMessage: () => {
          throw new Error('уже выполняется');
        },
      },
      ready,
    );
    typeDraft('не потеряй меня');
    fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
    await flush();
    expect(named('SendMessage')).toHaveLength(1);
    expect(store.getState().draft).toBe('не потеряй меня');
  });

  it('shows a disabled send button for blank text and a stop button while running', async () => {
    const { named, store } = renderWithStore(<Composer />, {}, ready);
    typeDraft('   ');
    expect(screen.getByRole('button', { name: 'Отправить' })).toHaveProperty('disabled', true);
    fireEvent.keyDown(area(), { key: 'Enter' });
    act(() => store.setState({ runs: { c1: 'm1' } }));
    expect(screen.queryByRole('button', { name: 'Отправить' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Остановить' }));
    await flush();
    expect(named('SendMessage')).toEqual([]);
    expect(named('StopAgent')).toEqual([['c1']]);
  });
});

describe('Composer answering a question', () => {
  const ask: AskRequest = {
    messageId: 'm1',
    id: 'q1',
    questions: [
      { text: 'Какой язык?', options: ['Go', 'C++'] },
      { text: 'Какие тесты?', options: ['unit', 'e2e', 'bench'], multiple: true },
    ],
  };
  const asking = { ...ready, runs: { c1: 'm1' } };
  const waiting = (a: AskRequest) => ({ asks: { c1: a } });

  it('sends the choices and the typed text as the answer, not as a message', async () => {
    const { named, store } = renderWithStore(<Composer />, {}, asking);
    act(() => store.setState(waiting(ask)));
    expect(document.activeElement).toBe(area());
    expect(area().placeholder).toBe('Ответь на вопрос агента...');

    const send = screen.getByRole('button', { name: 'Отправить' });
    expect(send).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    fireEvent.click(screen.getByRole('button', { name: 'C++' })); // a single choice replaces
    fireEvent.click(screen.getByRole('button', { name: 'unit' }));
    fireEvent.click(screen.getByRole('button', { name: 'bench' }));
    expect(screen.getByRole('button', { name: 'Go' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: 'C++' }).getAttribute('aria-pressed')).toBe('true');
    expect(send).toHaveProperty('disabled', false);

    typeDraft('и побыстрее');
    fireEvent.keyDown(area(), { key: 'Enter' });
    await flush();
    expect(named('SendMessage')).toEqual([]);
    expect(named('AskResponse')).toEqual([
      [JSON.stringify({ answers: [{ selected: ['C++'], text: 'и побыстрее' }, { selected: ['unit', 'bench'] }] }), 'q1'],
    ]);
    expect(store.getState().asks).toEqual({});
    expect(store.getState().draft).toBe('');
  });

  it('sends typed text alone when nothing is chosen, and a choice alone without text', async () => {
    const { named, store } = renderWithStore(<Composer />, {}, asking);
    act(() => store.setState(waiting(ask)));
    typeDraft('сам решай');
    fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
    await flush();
    act(() => store.setState(waiting({ ...ask })));
    fireEvent.click(screen.getByRole('button', { name: 'e2e' }));
    fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
    await flush();
    expect(named('AskResponse')).toEqual([
      [JSON.stringify({ answers: [{ text: 'сам решай' }] }), 'q1'],
      [JSON.stringify({ answers: [{}, { selected: ['e2e'] }] }), 'q1'],
    ]);
  });

  it('skips with the close button; a new question starts with nothing chosen', async () => {
    const { named, store } = renderWithStore(<Composer />, {}, asking);
    act(() => store.setState(waiting(ask)));
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    await flush();
    expect(named('AskResponse')).toEqual([[JSON.stringify({ skipped: true }), 'q1']]);
    expect(screen.queryByText('Ответ агенту')).toBeNull();

    act(() => store.setState(waiting({ ...ask })));
    expect(screen.getByRole('button', { name: 'Go' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('button', { name: 'Отправить' })).toHaveProperty('disabled', true);
  });
});
