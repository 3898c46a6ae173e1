// The side panel's conversation groups by creation day in UTC: today, the seven days before, and
// everything earlier. Pure; "now" is passed in.

export type DayGroupKey = 'today' | 'week' | 'earlier';

export interface DayGroup<T> {
  key: DayGroupKey;
  labelKey: string; // the group's text in the i18n resources
  items: T[];
}

const dayMs = 86_400_000;
const order: readonly DayGroupKey[] = ['today', 'week', 'earlier'];

export function startOfUtcDay(ms: number): number {
  return Math.floor(ms / dayMs) * dayMs;
}

// A time after "now" (a clock set back since) still counts as today; a time that is not a number
// counts as earlier.
export function dayGroupOf(createdAt: number, now: number): DayGroupKey {
  const today = startOfUtcDay(now);
  if (createdAt >= today) return 'today';
  if (createdAt >= today - 7 * dayMs) return 'week';
  return 'earlier';
}

function sortKey(ms: number): number {
  return Number.isFinite(ms) ? ms : -Infinity;
}

// Non-empty groups in display order, each newest first; items of equal time keep their order.
export function groupByDay<T extends { createdAt: number }>(items: readonly T[], now: number): DayGroup<T>[] {
  const buckets = new Map<DayGroupKey, T[]>();
  for (const item of items) {
    const key = dayGroupOf(item.createdAt, now);
    const bucket = buckets.get(key) ?? [];
    bucket.push(item);
    buckets.set(key, bucket);
  }
  return order.flatMap((key) => {
    const bucket = buckets.get(key);
    if (!bucket) return [];
    const sorted = bucket
      .map((item, index) => ({ item, index }))
      .sort((a, b) => sortKey(b.item.createdAt) - sortKey(a.item.createdAt) || a.index - b.index)
      .map((e) => e.item);
    return [{ key, labelKey: `sidebar.groups.${key}`, items: sorted }];
  });
}
