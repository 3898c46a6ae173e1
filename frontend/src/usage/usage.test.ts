import { describe, expect, it } from 'vitest';

import {
  decodeSeries,
  decodeTop,
  kindQueryFor,
  latestGuard,
  numberFormat,
  parseTs,
  queriesFor,
  timeChart,
  timeFormat,
  topRows,
  totalsByKind,
  totalsOf,
  type SeriesPoint,
} from './usage';

const point = (ts: string, displayGroup: string, total: number, over: Partial<SeriesPoint> = {}): SeriesPoint => ({
  ts,
  group: displayGroup,
  displayGroup,
  prompt: 0,
  completion: 0,
  total,
  requests: 0,
  ...over,
});

// Intl separates groups with no-break spaces; the tests read plain ones.
const plain = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

describe('queries of a range', () => {
  it.each([
    ['24h', 'instant'],
    ['7d', 'periodic'],
    ['30d', 'periodic'],
    ['90d', 'periodic'],
  ] as const)('%s asks for %s series by provider and model and the six top models', (range, granularity) => {
    expect(queriesFor(range)).toEqual({
      series: { method: 'GetUsageSeries', args: [range, granularity, 'provider_model'] },
      top: { method: 'GetUsageTop', args: [range, 'model', 6] },
    });
  });
});

describe('queries of a kind of requests', () => {
  it.each([
    ['all', 'provider_model', 'model'],
    ['main', 'provider_model@main', 'model@main'],
    ['service', 'provider_model@service', 'model@service'],
  ] as const)('%s asks for series grouped %s and the top %s', (kind, seriesGroup, topGroup) => {
    expect(queriesFor('7d', kind)).toEqual({
      series: { method: 'GetUsageSeries', args: ['7d', 'periodic', seriesGroup] },
      top: { method: 'GetUsageTop', args: ['7d', topGroup, 6] },
    });
  });

  it('asks for the split by kind at the granularity of the range', () => {
    expect(kindQueryFor('24h')).toEqual({ method: 'GetUsageSeries', args: ['24h', 'instant', 'kind'] });
    expect(kindQueryFor('90d')).toEqual({ method: 'GetUsageSeries', args: ['90d', 'periodic', 'kind'] });
  });

  it('adds up each kind apart and leaves other groups out', () => {
    const points = [
      point('t1', 'main', 5, { group: 'main', prompt: 4, completion: 1, requests: 1 }),
      point('t2', 'main', 3, { group: 'main', prompt: 2, completion: 1, requests: 2 }),
      point('t1', 'service', 9, { group: 'service', prompt: 8, completion: 1, requests: 4 }),
      point('t1', 'other', 100, { group: 'other', prompt: 100, requests: 9 }),
    ];
    expect(totalsByKind(points)).toEqual({
      main: { sent: 6, received: 2, total: 8, requests: 3 },
      service: { sent: 8, received: 1, total: 9, requests: 4 },
    });
    expect(totalsByKind([])).toEqual({
      main: { sent: 0, received: 0, total: 0, requests: 0 },
      service: { sent: 0, received: 0, total: 0, requests: 0 },
    });
  });
});

describe('decoding answers', () => {
  it('reads an empty list sent as null, and skips entries that are not records', () => {
    expect(decodeSeries(null)).toEqual([]);
    expect(decodeTop(null)).toEqual([]);
    expect(decodeSeries({ ts: 'x' })).toEqual([]);
    expect(decodeTop([null, 3, 'a'])).toEqual([]);
  });

  it('fills missing counts with zero, falls back to the group for a missing display name, and drops points without a time', () => {
    expect(
      decodeSeries([
        { ts: '2026-04-07T15', group: 'openai:gpt', displayGroup: 'GPT', prompt: 5, completion: 'x', total: 8, requests: 1 },
        { ts: '2026-04-07T16', group: 'zai:glm' },
        { group: 'no-time', total: 9 },
      ]),
    ).toEqual([
      { ts: '2026-04-07T15', group: 'openai:gpt', displayGroup: 'GPT', prompt: 5, completion: 0, total: 8, requests: 1 },
      { ts: '2026-04-07T16', group: 'zai:glm', displayGroup: 'zai:glm', prompt: 0, completion: 0, total: 0, requests: 0 },
    ]);
  });
});

describe('totals', () => {
  it.each([
    ['nothing', [], { sent: 0, received: 0, total: 0, requests: 0 }],
    [
      // The services' own totals (which may count reasoning) are not what "total" shows.
      'sums over groups and times, total being sent plus received',
      [
        point('2026-04-07T15', 'A', 999, { prompt: 100, completion: 20, requests: 2 }),
        point('2026-04-07T16', 'B', 999, { prompt: 50, completion: 5, requests: 1 }),
        point('2026-04-07T16', 'A', 0),
      ],
      { sent: 150, received: 25, total: 175, requests: 3 },
    ],
  ])('%s', (_name, points, expected) => {
    expect(totalsOf(points)).toEqual(expected);
  });
});

describe('time chart rows', () => {
  it('sorts groups by name and times ascending, one row per time with every group present', () => {
    const chart = timeChart([
      point('2026-04-07T16', 'beta', 7),
      point('2026-04-07T15', 'beta', 3),
      point('2026-04-07T16', 'Alpha', 1),
      point('2026-04-07T15', 'Alpha', 2),
    ]);
    expect(chart.groups).toEqual([
      { key: 'g0', name: 'Alpha' },
      { key: 'g1', name: 'beta' },
    ]);
    expect(chart.rows).toEqual([
      { ts: '2026-04-07T15', g0: 2, g1: 3 },
      { ts: '2026-04-07T16', g0: 1, g1: 7 },
    ]);
  });

  it('adds up groups that share a display name and keys rows safely for names with dots', () => {
    const chart = timeChart([
      point('2026-04-07T15:10', 'gpt-4.1', 4, { group: 'openai:gpt-4.1' }),
      point('2026-04-07T15:10', 'gpt-4.1', 6, { group: 'azure:gpt-4.1' }),
      point('2026-04-07T15:00', 'gpt-4.1', 0, { group: 'azure:gpt-4.1' }),
    ]);
    expect(chart.groups).toEqual([{ key: 'g0', name: 'gpt-4.1' }]);
    expect(chart.rows).toEqual([
      { ts: '2026-04-07T15:00', g0: 0 },
      { ts: '2026-04-07T15:10', g0: 10 },
    ]);
  });

  it('has no rows and no groups without points', () => {
    expect(timeChart([])).toEqual({ groups: [], rows: [] });
  });
});

describe('top rows', () => {
  it('keeps the order of the answer and shows sent and received by display name', () => {
    expect(
      topRows(
        decodeTop([
          { group: 'gpt', displayGroup: 'GPT 4', prompt: 90, completion: 10, total: 100 },
          { group: 'glm', prompt: 5, completion: 1, total: 6 },
        ]),
      ),
    ).toEqual([
      { name: 'GPT 4', sent: 90, received: 10 },
      { name: 'glm', sent: 5, received: 1 },
    ]);
  });
});

describe('bucket times', () => {
  it.each([
    ['2026-04-07T15:48', Date.UTC(2026, 3, 7, 15, 48)],
    ['2026-04-07T15', Date.UTC(2026, 3, 7, 15)],
    ['2026-12-31T23:50', Date.UTC(2026, 11, 31, 23, 50)],
  ])('%s reads as UTC', (ts, ms) => {
    expect(parseTs(ts)?.getTime()).toBe(ms);
  });

  it.each(['', '2026-04-07', '2026-04-07 15:48', '2026-04-07T15:48:00', 'garbage'])('%j does not read', (ts) => {
    expect(parseTs(ts)).toBeNull();
  });
});

describe('time labels', () => {
  it.each([
    // range, locale, time zone, ts, axis label, tooltip label
    ['24h', 'ru-RU', 'UTC', '2026-04-07T15:40', '15:40', '15:40'],
    ['24h', 'ru-RU', 'Europe/Moscow', '2026-04-07T15:40', '18:40', '18:40'],
    ['24h', 'en-US', 'UTC', '2026-04-07T15:40', '03:40 PM', '03:40 PM'],
    ['7d', 'ru-RU', 'UTC', '2026-04-07T15', '7 апр.', '7 апр., 15:00'],
    ['30d', 'en-US', 'UTC', '2026-04-07T15', 'Apr 7', 'Apr 7, 03:00 PM'],
    // Late evening in UTC is already the next day in Moscow.
    ['90d', 'ru-RU', 'Europe/Moscow', '2026-04-07T22', '8 апр.', '8 апр., 01:00'],
    ['7d', 'ru-RU', 'UTC', 'broken', 'broken', 'broken'],
  ] as const)('%s %s %s %s', (range, locale, zone, ts, tick, label) => {
    const format = timeFormat(range, locale, zone);
    expect(plain(format.tick(ts))).toBe(tick);
    expect(plain(format.label(ts))).toBe(label);
  });

  it('marks whole hours for the last day and the start of each local day otherwise', () => {
    const minutes = ['2026-04-07T14:50', '2026-04-07T15:00', '2026-04-07T15:10', '2026-04-07T16:00', 'broken'];
    expect(timeFormat('24h', 'ru-RU', 'UTC').ticks(minutes)).toEqual(['2026-04-07T15:00', '2026-04-07T16:00']);

    const hours = ['2026-04-06T21', '2026-04-06T22', '2026-04-07T00', '2026-04-07T21', '2026-04-08T00'];
    expect(timeFormat('7d', 'ru-RU', 'UTC').ticks(hours)).toEqual(['2026-04-07T00', '2026-04-08T00']);
    expect(timeFormat('7d', 'ru-RU', 'Europe/Moscow').ticks(hours)).toEqual(['2026-04-06T21', '2026-04-07T21']);
  });
});

describe('numbers', () => {
  it.each([
    // locale, number, short, full, axis
    ['ru-RU', 0, '0', '0', '0'],
    ['ru-RU', 9000, '9 000', '9 000', '9 тыс.'],
    ['ru-RU', 12345, '12,3 тыс.', '12 345', '12,3 тыс.'],
    ['ru-RU', 2_500_000, '2,5 млн', '2 500 000', '2,5 млн'],
    ['en-US', 9999, '9,999', '9,999', '10K'],
    ['en-US', 12345, '12.3K', '12,345', '12.3K'],
    ['en-US', 640, '640', '640', '640'],
  ] as const)('%s %d', (locale, n, short, full, axis) => {
    const format = numberFormat(locale);
    expect(plain(format.short(n))).toBe(short);
    expect(plain(format.full(n))).toBe(full);
    expect(plain(format.axis(n))).toBe(axis);
  });
});

describe('latest answer guard', () => {
  it('lets only the latest load through, whatever order the answers come in', () => {
    const guard = latestGuard();
    const first = guard.next();
    const second = guard.next();
    expect(guard.isLatest(first)).toBe(false);
    expect(guard.isLatest(second)).toBe(true);
    // Leaving the page invalidates the one still pending.
    guard.next();
    expect(guard.isLatest(second)).toBe(false);
  });
});
