import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { ConfirmDialog } from './ConfirmDialog';
import { renderWithStore } from './testStore';

afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const exec = { messageId: 'm1', name: 'exec', formatted: 'exec rm -rf build' };
const remember = () => screen.queryByRole('checkbox', { name: 'Не спрашивать в этом сеансе' }) as HTMLInputElement | null;

describe('ConfirmDialog', () => {
  it('shows the tool and its call, with the first focus on deny', () => {
    renderWithStore(<ConfirmDialog />, {}, { pendingConfirm: exec });
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByText('Выполнить команду')).toBeTruthy();
    expect(screen.getByText('exec rm -rf build')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Отклонить' }));
  });

  it.each([
    ['deny button', () => fireEvent.click(screen.getByRole('button', { name: 'Отклонить' }))],
    ['Escape', () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' })],
    // An Enter that was meant for the composer lands on the focused deny button.
    ['Enter right after opening', () => fireEvent.click(document.activeElement!)],
  ])('%s denies', async (_name, act_) => {
    const { named, store } = renderWithStore(<ConfirmDialog />, {}, { pendingConfirm: exec });
    act_();
    await flush();
    expect(named('ConfirmResponse')).toEqual([[false]]);
    expect(store.getState().pendingConfirm).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['ticked: allowed and remembered', true, ['exec']],
    ['unticked: allowed once', false, []],
  ])('%s', async (_name, tick, autoApproved) => {
    const { named, store } = renderWithStore(<ConfirmDialog />, {}, { pendingConfirm: exec });
    if (tick) fireEvent.click(remember()!);
    fireEvent.click(screen.getByRole('button', { name: 'Разрешить' }));
    await flush();
    expect(named('ConfirmResponse')).toEqual([[true]]);
    expect(store.getState().autoApproved).toEqual(autoApproved);
  });

  it('does not carry a ticked box over to the next request, and hides it for approved tools', async () => {
    const { named, store } = renderWithStore(<ConfirmDialog />, {}, { pendingConfirm: exec });
    fireEvent.click(remember()!);
    fireEvent.click(screen.getByRole('button', { name: 'Отклонить' }));
    await flush();
    act(() => store.setState({ pendingConfirm: { ...exec, name: 'write', formatted: 'write a.txt' } }));
    expect(remember()!.checked).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Разрешить' }));
    await flush();
    expect(named('ConfirmResponse')).toEqual([[false], [true]]);
    expect(store.getState().autoApproved).toEqual([]);

    act(() => store.setState({ autoApproved: ['exec'], pendingConfirm: exec }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(remember()).toBeNull();
  });
});
