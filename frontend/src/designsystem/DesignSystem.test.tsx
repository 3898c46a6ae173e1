import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { conversation, renderWithStore } from '../chat/composer/testStore';
import { DesignSystem } from './DesignSystem';

afterEach(() => {
  cleanup();
});

describe('DesignSystem', () => {
  it('goes back to the chat by its close button, which has the focus on opening', () => {
    const { store } = renderWithStore(<DesignSystem />, {}, { view: 'designsystem' });
    const head = screen.getByRole('heading', { name: 'Design System' }).parentElement!;
    const close = within(head).getByRole('button', { name: 'Закрыть' });
    expect(document.activeElement).toBe(close);
    fireEvent.click(close);
    expect(store.getState().view).toBe('chat');
  });

  it('answers its sample question without touching the real store or back end', async () => {
    const real = [conversation({ id: 'c1', messages: [] })];
    const { store, calls } = renderWithStore(<DesignSystem />, {}, {
      view: 'designsystem',
      conversations: real,
      activeConversationId: 'c1',
    });
    const panel = screen.getByRole('region', { name: 'Ответ агенту' });
    fireEvent.click(within(panel).getByRole('button', { name: 'chat' }));
    expect(within(panel).getByRole('button', { name: 'chat' }).getAttribute('aria-pressed')).toBe('true');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Отправить' }));
      await Promise.resolve();
    });
    expect(calls).toEqual([]);
    expect(store.getState().conversations).toBe(real);
    expect(store.getState().pendingAsk).toBeNull();
  });

  it('draws the sample messages in the interface language', () => {
    renderWithStore(<DesignSystem />, {}, { view: 'designsystem' });
    expect(screen.getByText('Сделай обзор проекта и найди пробелы в тестах.')).toBeTruthy();
    expect(screen.getByText('Размышлял 4 секунды')).toBeTruthy();
    expect(screen.getByText(/сессия:/)).toBeTruthy();
  });
});
