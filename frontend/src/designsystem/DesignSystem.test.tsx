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
    expect(store.getState().asks).toEqual({});
  });

  it('opens each sample confirmation and answers it without touching the real back end', async () => {
    const { store, calls } = renderWithStore(<DesignSystem />, {}, { view: 'designsystem' });
    for (const [button, shows] of [
      ['Длинная команда', 'Команда выполнится без изоляции: с вашими правами, с доступом к сети'],
      ['Запись вне проекта', 'вне проекта'],
      ['Правка', 'Изменения'],
      ['Загрузка страницы', 'Разрешить docs.example.com для этого разговора'],
    ] as const) {
      fireEvent.click(screen.getByRole('button', { name: button }));
      const dialog = screen.getByRole('dialog');
      expect(within(dialog).getByText(shows)).toBeTruthy();
      await act(async () => {
        fireEvent.click(within(dialog).getByRole('button', { name: 'Разрешить' }));
        await Promise.resolve();
      });
      expect(screen.queryByRole('dialog')).toBeNull();
    }
    expect(calls).toEqual([]);
    expect(store.getState().confirms).toEqual({});
  });

  it('draws the sample messages in the interface language', () => {
    renderWithStore(<DesignSystem />, {}, { view: 'designsystem' });
    expect(screen.getByText('Сделай обзор проекта и найди пробелы в тестах.')).toBeTruthy();
    expect(screen.getByText('Размышлял 4 секунды')).toBeTruthy();
    expect(screen.getByText(/сессия:/)).toBeTruthy();
  });
});
