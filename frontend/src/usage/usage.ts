// What the usage page shows, computed from the back end's answers: the queries of a range, the
// decoded answers, the totals (also split by kind of request), the chart rows and axis ticks, time
// and number labels, and the guard that keeps an earlier range's late answer off the page. Pure
// functions; no state.

export const ranges = ['24h', '7d', '30d', '90d'] as const;
export type Range = (typeof ranges)[number];

export interface SeriesPoint {
  ts: string;
  group: string;
  displayGroup: string;
  prompt: number;
  completion: number;
  total: number;
  requests: number;
}

export type TopEntry = Omit<SeriesPoint, 'ts'>;

export interface Query {
  method: 'GetUsageSeries' | 'GetUsageTop';
  args: unknown[];
}

// Which requests the page counts: all of them, the conversations' own ("main": the agent and its
// sub-agents) or the program's auxiliary ones ("service": classification, skill selection,
// condensation, planning).
export const kinds = ['all', 'main', 'service'] as const;
export type Kind = (typeof kinds)[number];

function granularityOf(range: Range): string {
  return range === '24h' ? 'instant' : 'periodic';
}

// The back end's grouping limited to one kind of request: "model@service".
function grouped(by: string, kind: Kind): string {
  return kind === 'all' ? by : `${by}@${kind}`;
}

// The two calls a range needs: minute data for the last day, hour data for longer ranges.
export function queriesFor(range: Range, kind: Kind = 'all'): { series: Query; top: Query } {
  return {
    series: { method: 'GetUsageSeries', args: [range, granularityOf(range), grouped('provider_model', kind)] },
    top: { method: 'GetUsageTop', args: [range, grouped('model', kind), 6] },
  };
}

// The range's series by kind of request, for the split of the totals.
export function kindQueryFor(range: Range): Query {
  return { method: 'GetUsageSeries', args: [range, granularityOf(range), 'kind'] };
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function records(raw: unknown): Record<string, unknown>[] {
  // An empty list comes back as null.
  if (!Array.isArray(raw)) return [];
  return raw.filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null);
}

function entryOf(item: Record<string, unknown>): TopEntry {
  const group = text(item['group']);
  return {
    group,
    displayGroup: text(item['displayGroup']) || group,
    prompt: count(item['prompt']),
    completion: count(item['completion']),
    total: count(item['total']),
    requests: count(item['requests']),
  };
}

export function decodeSeries(raw: unknown): SeriesPoint[] {
  return records(raw)
    .filter((item) => typeof item['ts'] === 'string')
    .map((item) => ({ ts: item['ts'] as string, ...entryOf(item) }));
}

export function decodeTop(raw: unknown): TopEntry[] {
  return records(raw).map(entryOf);
}

export interface Totals {
  sent: number;
  received: number;
  total: number;
  requests: number;
}

// "Total" is sent plus received, not the services' own totals, so the three figures agree.
export function totalsOf(points: readonly SeriesPoint[]): Totals {
  let sent = 0;
  let received = 0;
  let requests = 0;
  for (const p of points) {
    sent += p.prompt;
    received += p.completion;
    requests += p.requests;
  }
  return { sent, received, total: sent + received, requests };
}

// The totals of the conversations' requests and of the service requests, from a series grouped by
// kind; groups of any other name count for neither.
export function totalsByKind(points: readonly SeriesPoint[]): { main: Totals; service: Totals } {
  return {
    main: totalsOf(points.filter((p) => p.group === 'main')),
    service: totalsOf(points.filter((p) => p.group === 'service')),
  };
}

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Row keys are "g0", "g1"...: a display name such as "gpt-4.1" would read as a property path to
// the chart library.
export interface TimeChart {
  groups: { key: string; name: string }[];
  rows: Record<string, string | number>[];
}

// One row per time (ascending) with the `total` of every display group (sorted by name) at that
// time; groups sharing a display name are added up.
export function timeChart(points: readonly SeriesPoint[]): TimeChart {
  const names = [...new Set(points.map((p) => p.displayGroup))].sort(byCodeUnits);
  const keyOf = new Map(names.map((name, i) => [name, `g${i}`]));
  const byTime = new Map<string, Record<string, string | number>>();
  for (const p of points) {
    let row = byTime.get(p.ts);
    if (!row) {
      row = { ts: p.ts };
      for (const key of keyOf.values()) row[key] = 0;
      byTime.set(p.ts, row);
    }
    const key = keyOf.get(p.displayGroup) as string;
    row[key] = (row[key] as number) + p.total;
  }
  const rows = [...byTime.entries()].sort(([a], [b]) => byCodeUnits(a, b)).map(([, row]) => row);
  return { groups: names.map((name) => ({ key: keyOf.get(name) as string, name })), rows };
}

export interface TopRow {
  name: string;
  sent: number;
  received: number;
}

// The top list as the back end ordered it (largest first).
export function topRows(entries: readonly TopEntry[]): TopRow[] {
  return entries.map((e) => ({ name: e.displayGroup, sent: e.prompt, received: e.completion }));
}

// The back end's UTC bucket times: "2026-04-07T15:40" (minute form) or "2026-04-07T15" (hour).
export function parseTs(ts: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})(?::(\d{2}))?$/.exec(ts);
  if (!m) return null;
  const [, y, mo, d, h, mi] = m;
  const ms = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi ?? '0'));
  return Number.isNaN(ms) ? null : new Date(ms);
}

export interface TimeFormat {
  // Under the axis: hours and minutes for the last day, the day otherwise.
  tick: (ts: string) => string;
  // In the chart's tooltip: as precise as the data (days also get their hour).
  label: (ts: string) => string;
  // The axis marks: whole hours for the last day, the start of each day otherwise.
  ticks: (times: readonly string[]) => string[];
}

// timeZone: undefined means the user's own.
export function timeFormat(range: Range, locale: string, timeZone?: string): TimeFormat {
  const hours = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', timeZone });
  const days = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', timeZone });
  const daysAndHours = new Intl.DateTimeFormat(locale, {
    day: 'numeric',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
    timeZone,
  });
  const clock = new Intl.DateTimeFormat('en-US', { hour: 'numeric', minute: 'numeric', hourCycle: 'h23', timeZone });
  const local = (date: Date): { hour: number; minute: number } => {
    const parts = clock.formatToParts(date);
    const part = (type: string) => Number(parts.find((p) => p.type === type)?.value ?? NaN);
    return { hour: part('hour'), minute: part('minute') };
  };
  const withDate = (format: Intl.DateTimeFormat) => (ts: string) => {
    const date = parseTs(ts);
    return date ? format.format(date) : ts;
  };
  const lastDay = range === '24h';
  return {
    tick: withDate(lastDay ? hours : days),
    label: withDate(lastDay ? hours : daysAndHours),
    ticks: (times) =>
      times.filter((ts) => {
        const date = parseTs(ts);
        if (!date) return false;
        const { hour, minute } = local(date);
        return minute === 0 && (lastDay || hour === 0);
      }),
  };
}

// full: every digit. short: long numbers shortened ("12,3 тыс."), anything under 10 000 in
// full. axis: always the compact form, so the marks of one axis read alike.
export interface NumberFormat {
  full: (n: number) => string;
  short: (n: number) => string;
  axis: (n: number) => string;
}

export function numberFormat(locale: string): NumberFormat {
  const plain = new Intl.NumberFormat(locale);
  const compact = new Intl.NumberFormat(locale, { notation: 'compact', maximumFractionDigits: 1 });
  return {
    full: (n) => plain.format(n),
    short: (n) => (Math.abs(n) >= 10_000 ? compact.format(n) : plain.format(n)),
    axis: (n) => compact.format(n),
  };
}

// Numbers each load; only the latest may put its answer on the page.
export interface LatestGuard {
  next(): number;
  isLatest(ticket: number): boolean;
}

export function latestGuard(): LatestGuard {
  let latest = 0;
  return {
    next: () => ++latest,
    isLatest: (ticket) => ticket === latest,
  };
}

// Series colours from the theme: the accent first, then mixes that stay apart in every theme.
export const seriesColours = [
  'var(--accent)',
  'var(--success)',
  'color-mix(in srgb, var(--accent) 50%, var(--error))',
  'color-mix(in srgb, var(--success) 45%, var(--text))',
  'color-mix(in srgb, var(--accent) 45%, var(--text))',
  'color-mix(in srgb, var(--error) 70%, var(--text))',
  'var(--muted)',
] as const;

export function seriesColour(index: number): string {
  return seriesColours[index % seriesColours.length] as string;
}
