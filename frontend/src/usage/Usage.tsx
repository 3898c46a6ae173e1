// The usage page: range buttons, the kinds of requests counted (all, the conversations' own, the
// program's service requests), the four totals with their split by kind, and the two charts of
// the chosen range and kind. The charts and their library load on first use, so the page costs
// the chat nothing until opened.
import { X } from 'lucide-react';
import { Component, lazy, Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { localeTag } from '../i18n';
import { useAppStore, useBackend } from '../state/context';
import {
  decodeSeries,
  decodeTop,
  kindQueryFor,
  kinds,
  latestGuard,
  numberFormat,
  queriesFor,
  ranges,
  totalsByKind,
  totalsOf,
  type Kind,
  type Range,
  type SeriesPoint,
  type TopEntry,
  type Totals,
} from './usage';
import './usage.css';

const UsageCharts = lazy(() => import('./UsageCharts'));

// A chart that cannot load or draw costs the charts, not the page (the totals stay).
class ChartsBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  override render() {
    return this.state.failed ? null : this.props.children;
  }
}

interface Loaded {
  series: SeriesPoint[];
  top: TopEntry[];
  // The range's series by kind; null when it could not be had (the split is then left out).
  byKind: SeriesPoint[] | null;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

const totalItems: { key: keyof Totals; label: string; hint: string }[] = [
  { key: 'sent', label: 'usage.sent', hint: 'usage.sentHint' },
  { key: 'received', label: 'usage.received', hint: 'usage.receivedHint' },
  { key: 'total', label: 'usage.total', hint: 'usage.totalHint' },
  { key: 'requests', label: 'usage.requests', hint: 'usage.requestsHint' },
];

export function Usage() {
  const { t, i18n } = useTranslation();
  const store = useAppStore();
  const backend = useBackend();
  const locale = localeTag(i18n.language);
  const numbers = useMemo(() => numberFormat(locale), [locale]);
  const guard = useRef(latestGuard());
  const [range, setRange] = useState<Range>('24h');
  const [kind, setKind] = useState<Kind>('all');
  const [data, setData] = useState<Loaded | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    const ticket = guard.current.next();
    const { series, top } = queriesFor(range, kind);
    const byKind = kindQueryFor(range);
    setLoading(true);
    Promise.all([
      backend.call(series.method, series.args),
      backend.call(top.method, top.args),
      // The split is an extra: without it the page still has its figures.
      backend.call(byKind.method, byKind.args).then(decodeSeries, () => null),
    ]).then(
      ([rawSeries, rawTop, kindSeries]) => {
        if (!guard.current.isLatest(ticket)) return;
        setData({ series: decodeSeries(rawSeries), top: decodeTop(rawTop), byKind: kindSeries });
        setError(null);
        setLoading(false);
      },
      (err: unknown) => {
        if (!guard.current.isLatest(ticket)) return;
        // Another range's figures must not stand under this range's button.
        setData(null);
        setError(errorText(err));
        setLoading(false);
      },
    );
    // Leaving the page makes any answer still on its way stale.
    return () => void guard.current.next();
  }, [backend, range, kind]);

  const totals = useMemo(() => totalsOf(data?.series ?? []), [data]);
  const split = useMemo(() => (data?.byKind ? totalsByKind(data.byKind) : null), [data]);
  const empty = data !== null && data.series.length === 0 && data.top.length === 0;

  return (
    <section className="usage view" aria-labelledby="usage-title" aria-busy={loading}>
      <header className="usage-head view-head">
        <h1 id="usage-title">{t('usage.title')}</h1>
        <button
          type="button"
          className="icon-button"
          aria-label={t('usage.close')}
          title={t('usage.close')}
          onClick={() => store.getState().setView('chat')}
        >
          <X size={18} aria-hidden />
        </button>
      </header>
      <div className="usage-body">
        <div className="usage-ranges" role="group" aria-label={t('usage.title')}>
          {ranges.map((r) => (
            <button
              key={r}
              type="button"
              className="usage-range"
              aria-pressed={r === range}
              onClick={() => setRange(r)}
            >
              {t(`usage.ranges.${r}`)}
            </button>
          ))}
        </div>
        {/* One choice of three: a radio group, so the range stays the page's one pressed button. */}
        <div className="usage-ranges usage-kinds" role="radiogroup" aria-label={t('usage.kindsLabel')}>
          {kinds.map((k) => (
            <button
              key={k}
              type="button"
              role="radio"
              className="usage-range"
              aria-checked={k === kind}
              tabIndex={k === kind ? 0 : -1}
              title={k === 'all' ? undefined : t(`usage.kindHints.${k}`)}
              onClick={() => setKind(k)}
              onKeyDown={(e) => {
                const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
                if (step === undefined) return;
                e.preventDefault();
                const next = kinds[(kinds.indexOf(kind) + step + kinds.length) % kinds.length] as Kind;
                setKind(next);
                const buttons = e.currentTarget.parentElement?.querySelectorAll<HTMLButtonElement>('[role="radio"]');
                buttons?.[kinds.indexOf(next)]?.focus();
              }}
            >
              {t(`usage.kinds.${k}`)}
            </button>
          ))}
        </div>
        {error !== null && (
          <p className="usage-error" role="alert">
            {error}
          </p>
        )}
        {data !== null && (
          <>
            <dl className="usage-totals">
              {totalItems.map((item) => {
                const value = totals[item.key];
                const short = numbers.short(value);
                const full = numbers.full(value);
                return (
                  <div key={item.key} className="usage-total">
                    <dt>{t(item.label)}</dt>
                    <dd className="usage-total-value" title={short === full ? undefined : full}>
                      {short}
                    </dd>
                    <dd className="usage-total-hint">{t(item.hint)}</dd>
                    {kind === 'all' && split !== null && (
                      <dd className="usage-total-split">
                        {t('usage.split', {
                          main: numbers.short(split.main[item.key]),
                          service: numbers.short(split.service[item.key]),
                        })}
                      </dd>
                    )}
                  </div>
                );
              })}
            </dl>
            {empty ? (
              <p className="usage-empty">{t('usage.empty')}</p>
            ) : (
              <ChartsBoundary>
                <Suspense fallback={<div className="usage-charts-placeholder" />}>
                  <UsageCharts range={range} locale={locale} series={data.series} top={data.top} />
                </Suspense>
              </ChartsBoundary>
            )}
          </>
        )}
      </div>
    </section>
  );
}
