import { describe, expect, it } from 'vitest';

import { dayGroupOf, groupByDay } from './days';

const hour = 3_600_000;
const day = 24 * hour;
const midnight = Date.UTC(2026, 11, 16); // 2026-12-16T00:00:00Z

describe('dayGroupOf', () => {
  it.each([
    ['2 hours after midnight today', midnight + 2 * hour, midnight + 10 * hour, 'today'],
    ['exactly midnight today', midnight, midnight + 1, 'today'],
    ['a millisecond before midnight', midnight - 1, midnight + 1, 'week'],
    ['late yesterday seen just after midnight', midnight - 5 * 60_000, midnight + 5 * 60_000, 'week'],
    ['the same moment seen just before midnight', midnight - 5 * 60_000, midnight - 60_000, 'today'],
    ['3 days ago', midnight - 3 * day + hour, midnight + hour, 'week'],
    ['the first moment of the 7th day before', midnight - 7 * day, midnight + hour, 'week'],
    ['just before the 7th day before', midnight - 7 * day - 1, midnight + hour, 'earlier'],
    ['10 days ago', midnight - 10 * day, midnight + hour, 'earlier'],
    ['in the future', midnight + 3 * day, midnight + hour, 'today'],
    ['not a number', Number.NaN, midnight + hour, 'earlier'],
    ['zero', 0, midnight + hour, 'earlier'],
  ])('%s', (_, createdAt, now, want) => {
    expect(dayGroupOf(createdAt, now)).toBe(want);
  });
});

describe('groupByDay', () => {
  const now = midnight + 10 * hour;
  const chat = (id: string, createdAt: number) => ({ id, createdAt });

  it('orders the groups and their items newest first, hiding empty groups', () => {
    const groups = groupByDay(
      [
        chat('old', midnight - 30 * day),
        chat('today-early', midnight + hour),
        chat('week', midnight - 3 * day),
        chat('today-late', midnight + 9 * hour),
        chat('older', midnight - 40 * day),
        chat('yesterday', midnight - hour),
      ],
      now,
    );
    expect(groups.map((g) => [g.key, g.labelKey, g.items.map((c) => c.id)])).toEqual([
      ['today', 'sidebar.groups.today', ['today-late', 'today-early']],
      ['week', 'sidebar.groups.week', ['yesterday', 'week']],
      ['earlier', 'sidebar.groups.earlier', ['old', 'older']],
    ]);
  });

  it('hides groups without conversations', () => {
    expect(groupByDay([chat('a', midnight - 10 * day)], now).map((g) => g.key)).toEqual(['earlier']);
    expect(groupByDay([], now)).toEqual([]);
  });

  it('keeps the given order for equal times and puts broken times last', () => {
    const groups = groupByDay(
      [chat('nan', Number.NaN), chat('a', midnight - 20 * day), chat('b', midnight - 20 * day)],
      now,
    );
    expect(groups[0]?.items.map((c) => c.id)).toEqual(['a', 'b', 'nan']);
  });

  it('does not change the input list', () => {
    const list = [chat('x', midnight - 3 * day), chat('y', midnight + hour)];
    groupByDay(list, now);
    expect(list.map((c) => c.id)).toEqual(['x', 'y']);
  });
});
