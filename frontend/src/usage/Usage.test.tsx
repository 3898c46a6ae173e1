import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { renderWithStore, type Handler } from '../chat/composer/testStore';
import { Usage } from './Usage';

afterEach(cleanup);

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const series = (prompt: number, completion: number, requests: number) => [
  { ts: '2026-04-07T15', group: 'openai:gpt', displayGroup: 'GPT', prompt, completion, total: prompt + completion, requests },
];
const top = [{ group: 'gpt', displayGroup: 'GPT', prompt: 1, completion: 1, total: 2, requests: 1 }];

const rangeButton = (name: string) => screen.getByRole('button', { name });
const totalOf = (label: string) => {
  const term = screen.getByText(label, { selector: 'dt' });
  return within(term.parentElement as HTMLElement).getByText(/\d/, { selector: '.usage-total-value' }).textContent;
};

describe('usage page', () => {
  it('asks for the range shown as pressed, and again for each range chosen', async () => {
    const { named } = renderWithStore(<Usage />, { GetUsageSeries: () => series(1, 1, 1), GetUsageTop: () => top });
    await flush();
    expect(rangeButton('24 часа').getAttribute('aria-pressed')).toBe('true');
    expect(named('GetUsageSeries')).toEqual([
      ['24h', 'instant', 'provider_model'],
      ['24h', 'instant', 'kind'],
    ]);
    expect(named('GetUsageTop')).toEqual([['24h', 'model', 6]]);

    fireEvent.click(rangeButton('90 дней'));
    await flush();
    expect(rangeButton('90 дней').getAttribute('aria-pressed')).toBe('true');
    expect(rangeButton('24 часа').getAttribute('aria-pressed')).toBe('false');
    expect(named('GetUsageSeries').slice(-2)).toEqual([
      ['90d', 'periodic', 'provider_model'],
      ['90d', 'periodic', 'kind'],
    ]);
    expect(named('GetUsageTop').at(-1)).toEqual(['90d', 'model', 6]);
  });

  it('counts the kind of requests chosen, and splits the totals of all requests by kind', async () => {
    const byKind = [
      { ts: '2026-04-07T15', group: 'main', prompt: 900, completion: 100, total: 1000, requests: 3 },
      { ts: '2026-04-07T16', group: 'service', prompt: 40, completion: 2, total: 42, requests: 2 },
    ];
    const { named } = renderWithStore(<Usage />, {
      GetUsageSeries: (_range, _granularity, group) => (group === 'kind' ? byKind : series(940, 102, 5)),
      GetUsageTop: () => top,
    });
    await flush();
    const kindButton = (name: string) => screen.getByRole('radio', { name });
    expect(kindButton('Все запросы').getAttribute('aria-checked')).toBe('true');
    expect(screen.getAllByRole('button', { pressed: true })).toHaveLength(1);
    expect(totalOf('Запросов')).toBe('5');
    const split = (label: string) =>
      within(screen.getByText(label, { selector: 'dt' }).parentElement as HTMLElement).getByText(/диалоги/).textContent;
    expect(split('Запросов')).toBe('диалоги 3 · служебные 2');
    expect(split('Отправлено')).toBe('диалоги 900 · служебные 40');

    fireEvent.click(kindButton('Служебные'));
    await flush();
    expect(kindButton('Служебные').getAttribute('aria-checked')).toBe('true');
    expect(named('GetUsageSeries').slice(-2)).toEqual([
      ['24h', 'instant', 'provider_model@service'],
      ['24h', 'instant', 'kind'],
    ]);
    expect(named('GetUsageTop').at(-1)).toEqual(['24h', 'model@service', 6]);
    expect(screen.queryByText(/диалоги/)).toBeNull();

    // Arrows move the choice, as in any radio group: from "service" back round to "all".
    fireEvent.keyDown(kindButton('Служебные'), { key: 'ArrowRight' });
    await flush();
    expect(kindButton('Все запросы').getAttribute('aria-checked')).toBe('true');
    expect(document.activeElement).toBe(kindButton('Все запросы'));
    fireEvent.keyDown(kindButton('Все запросы'), { key: 'ArrowRight' });
    await flush();
    expect(named('GetUsageTop').at(-1)).toEqual(['24h', 'model@main', 6]);
  });

  it('keeps the totals when the split by kind cannot be had', async () => {
    renderWithStore(<Usage />, {
      GetUsageSeries: (_range, _granularity, group) => {
        if (group === 'kind') throw new Error('no kinds');
        return series(3, 4, 1);
      },
      GetUsageTop: () => top,
    });
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(totalOf('Всего')).toBe('7');
    expect(screen.queryByText(/диалоги/)).toBeNull();
  });

  it('shows the totals with their hints and the charts', async () => {
    renderWithStore(<Usage />, { GetUsageSeries: () => series(12345, 655, 7), GetUsageTop: () => top });
    await flush();
    expect(totalOf('Отправлено')).toMatch(/^12,3\sтыс\.$/);
    expect(totalOf('Получено')).toBe('655');
    expect(totalOf('Всего')).toMatch(/^13\sтыс\.$/);
    expect(totalOf('Запросов')).toBe('7');
    expect(screen.getByText('Суммарное количество токенов (отправлено + получено)')).toBeTruthy();
    expect(await screen.findByText('Токены по времени', {}, { timeout: 5000 })).toBeTruthy();
    expect(screen.getByText('Модели')).toBeTruthy();
    expect(screen.queryByText('Нет данных за выбранный период')).toBeNull();
  });

  it('says so when the range has no data', async () => {
    renderWithStore(<Usage />, { GetUsageSeries: () => null, GetUsageTop: () => null });
    await flush();
    expect(screen.getByText('Нет данных за выбранный период')).toBeTruthy();
    expect(screen.queryByText('Токены по времени')).toBeNull();
  });

  it('shows a failed call and still lets another range load', async () => {
    let fail = true;
    renderWithStore(<Usage />, {
      GetUsageSeries: () => {
        if (fail) throw new Error('usage store unavailable');
        return series(3, 4, 1);
      },
      GetUsageTop: () => top,
    });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('usage store unavailable');
    expect(screen.queryByText('Отправлено')).toBeNull();

    fail = false;
    fireEvent.click(rangeButton('7 дней'));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(totalOf('Всего')).toBe('7');
  });

  it('keeps a late answer of an earlier range off the page', async () => {
    const first = deferred<unknown>();
    const answers: Record<string, () => unknown> = {
      '24h': () => first.promise,
      '7d': () => series(100, 0, 1),
    };
    const handlers: Record<string, Handler> = {
      GetUsageSeries: (range) => answers[range as string]?.(),
      GetUsageTop: () => top,
    };
    renderWithStore(<Usage />, handlers);
    fireEvent.click(rangeButton('7 дней'));
    await flush();
    expect(totalOf('Отправлено')).toBe('100');

    first.resolve(series(5, 0, 1));
    await flush();
    expect(totalOf('Отправлено')).toBe('100');
    expect(rangeButton('7 дней').getAttribute('aria-pressed')).toBe('true');
  });

  it('closes back to the chat', async () => {
    const { store } = renderWithStore(<Usage />, {}, { view: 'usage' });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(store.getState().view).toBe('chat');
  });
});
