import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import type { ConfirmRequest } from '../../state/types';
import { ConfirmDialog } from './ConfirmDialog';
import { renderWithStore } from './testStore';

afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const request = (over: Partial<ConfirmRequest> = {}): ConfirmRequest => ({
  messageId: 'm1',
  id: 'k1',
  name: 'exec',
  formatted: 'exec rm -rf build',
  target: '',
  outside: false,
  warnings: [],
  detail: null,
  offers: { folder: '', host: '', remember: false },
  sandbox: '',
  ...over,
});
const exec = request({ offers: { folder: '', host: '', remember: true }, sandbox: 'none' });
const remember = () =>
  screen.queryByRole('checkbox', { name: 'Не спрашивать об этой команде в этом сеансе' }) as HTMLInputElement | null;
// The open conversation c1 with the request waiting in it.
const waiting = (r: ConfirmRequest) => ({ activeConversationId: 'c1', confirms: { c1: r } });
const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

describe('ConfirmDialog', () => {
  it('shows the tool and its call, with the first focus on deny', () => {
    renderWithStore(<ConfirmDialog />, {}, waiting(exec));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByText('Выполнить команду')).toBeTruthy();
    expect(screen.getByText('exec rm -rf build')).toBeTruthy();
    expect(screen.getByText('Команда выполнится без изоляции: с вашими правами, с доступом к сети')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Отклонить' }));
  });

  it.each([
    ['deny button', () => fireEvent.click(screen.getByRole('button', { name: 'Отклонить' }))],
    ['Escape', () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' })],
    // An Enter that was meant for the composer lands on the focused deny button.
    ['Enter right after opening', () => fireEvent.click(document.activeElement!)],
  ])('%s denies, with no grant even when one is ticked', async (_name, act_) => {
    const { named, store } = renderWithStore(<ConfirmDialog />, {}, waiting(exec));
    fireEvent.click(remember()!);
    act_();
    await flush();
    expect(named('ConfirmResponse')).toEqual([[false, '', 'k1']]);
    expect(store.getState().confirms).toEqual({});
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['ticked: allowed with the grant', true, 'remember'],
    ['unticked: allowed once', false, ''],
  ])('%s', async (_name, tick, grant) => {
    const { named } = renderWithStore(<ConfirmDialog />, {}, waiting(exec));
    if (tick) fireEvent.click(remember()!);
    fireEvent.click(screen.getByRole('button', { name: 'Разрешить' }));
    await flush();
    expect(named('ConfirmResponse')).toEqual([[true, grant, 'k1']]);
  });

  it('starts the next request unticked, with the focus back on deny', async () => {
    const { named, store } = renderWithStore(<ConfirmDialog />, {}, waiting(exec));
    fireEvent.click(remember()!);
    screen.getByRole('button', { name: 'Разрешить' }).focus();
    // The next request arrives while this one is still open.
    act(() => store.setState({ confirms: { c1: { ...exec, id: 'k2', formatted: 'exec make' } } }));
    expect(remember()!.checked).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Отклонить' }));
    fireEvent.click(screen.getByRole('button', { name: 'Разрешить' }));
    await flush();
    expect(named('ConfirmResponse')).toEqual([[true, '', 'k2']]);
  });

  it('offers each approval with its own text and sends the first ticked one', async () => {
    const offers = { folder: '/srv/data', host: 'example.com', remember: true };
    const { named } = renderWithStore(<ConfirmDialog />, {}, waiting(request({ name: 'fetch', offers })));
    expect(remember()).toBeNull();
    fireEvent.click(box('Не спрашивать в этом сеансе'));
    fireEvent.click(box('Разрешить example.com для этого разговора'));
    expect(box('Разрешить папку /srv/data для этого разговора').checked).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Разрешить' }));
    await flush();
    expect(named('ConfirmResponse')).toEqual([[true, 'host', 'k1']]);
  });

  it('shows an edit outside the project with its warnings and a coloured diff, the call verbatim', () => {
    // The back end escapes the call; the page shows its escapes exactly as they came.
    const formatted = 'edit ../shared/conf.txt\\u{202E}\n  old: "a\\n"';
    const diff = '--- a/conf.txt\n+++ b/conf.txt\n@@ -1,3 +1,3 @@\n keep\n--- old line\n+new line\n \n';
    renderWithStore(
      <ConfirmDialog />,
      {},
      waiting(
        request({
          name: 'edit',
          formatted,
          target: '/home/u/shared/conf.txt',
          outside: true,
          warnings: ['symlink', 'escaped'],
          detail: { kind: 'diff', text: diff, bytes: diff.length, lines: 7, truncated: false },
        }),
      ),
    );
    const dialog = screen.getByRole('dialog');
    expect(dialog.querySelector('.confirm-call')!.textContent).toBe(formatted);
    expect(within(dialog).getByText('/home/u/shared/conf.txt')).toBeTruthy();
    expect(within(dialog).getByText('вне проекта')).toBeTruthy();
    expect(within(dialog).getByText('Путь — символическая ссылка: показано, куда она ведёт')).toBeTruthy();
    expect(within(dialog).getByText('Невидимые и управляющие символы показаны как коды вида \\n или \\u{202E}')).toBeTruthy();
    expect(within(dialog).queryByText('показано начало', { exact: false })).toBeNull();

    const lines = [...dialog.querySelectorAll('.confirm-diff-line')].map((el) => [el.className.replace('confirm-diff-line ', ''), el.textContent]);
    expect(lines).toEqual([
      ['diff-file', '--- a/conf.txt'],
      ['diff-file', '+++ b/conf.txt'],
      ['diff-hunk', '@@ -1,3 +1,3 @@'],
      ['diff-context', ' keep'],
      ['diff-removed', '--- old line'],
      ['diff-added', '+new line'],
      ['diff-context', ' '],
    ]);
  });

  it('shows the start of a new file with its size, and says when it is cut', () => {
    renderWithStore(
      <ConfirmDialog />,
      {},
      waiting(
        request({
          name: 'write',
          formatted: 'write notes.txt',
          target: '/work/notes.txt',
          warnings: ['overwrite'],
          detail: { kind: 'content', text: 'первая\nвторая\n', bytes: 12_345, lines: 22, truncated: true },
        }),
      ),
    );
    const dialog = screen.getByRole('dialog');
    // The size in the interface language's number format (a no-break space between thousands).
    expect(dialog.textContent).toMatch(/Новое содержимое: 12\s345 байт, 22 строки/);
    expect(dialog.textContent).toContain('(показано начало)');
    expect(dialog.querySelector('.confirm-content')!.textContent).toBe('первая\nвторая\n');
    expect(within(dialog).queryByText('вне проекта')).toBeNull();
    expect(within(dialog).getByText('Файл уже существует и будет заменён')).toBeTruthy();
    expect(screen.queryByRole('checkbox')).toBeNull();
  });

  it('shows only the open conversation\'s request; another waits until its conversation is opened', () => {
    const { store } = renderWithStore(<ConfirmDialog />, {}, { activeConversationId: 'c1', confirms: { c2: exec } });
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => store.setState({ activeConversationId: 'c2' }));
    expect(within(screen.getByRole('dialog')).getByText('exec rm -rf build')).toBeTruthy();
    act(() => store.setState({ activeConversationId: 'c1' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
