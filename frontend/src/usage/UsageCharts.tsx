// The two charts of the usage page. Loaded on demand (it pulls in the chart library); colours
// are the theme's variables, so the charts follow a theme change without a re-render.
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import {
  Bar,
  BarChart,
  CartesianGrid,
  Legend,
  Line,
  LineChart,
  ResponsiveContainer,
  Tooltip,
  XAxis,
  YAxis,
} from 'recharts';

import {
  numberFormat,
  seriesColour,
  timeChart,
  timeFormat,
  topRows,
  type Range,
  type SeriesPoint,
  type TopEntry,
} from './usage';

interface Props {
  range: Range;
  locale: string;
  series: SeriesPoint[];
  top: TopEntry[];
}

const axisTick = { fill: 'var(--muted)', fontSize: 12 };
const tooltipStyle = {
  contentStyle: {
    background: 'var(--panel)',
    border: '1px solid var(--border)',
    borderRadius: 8,
    color: 'var(--text)',
    fontSize: 13,
  },
  labelStyle: { color: 'var(--text)', fontWeight: 600 },
  separator: ': ',
};
const legendStyle = { color: 'var(--text)', fontSize: 13 };

export default function UsageCharts({ range, locale, series, top }: Props) {
  const { t } = useTranslation();
  const numbers = useMemo(() => numberFormat(locale), [locale]);
  const times = useMemo(() => timeFormat(range, locale), [range, locale]);
  const chart = useMemo(() => timeChart(series), [series]);
  const ticks = useMemo(() => times.ticks(chart.rows.map((row) => String(row['ts']))), [times, chart]);
  const bars = useMemo(() => topRows(top), [top]);
  const sent = t('usage.sent');
  const received = t('usage.received');
  const full = (value: unknown) => (typeof value === 'number' ? numbers.full(value) : String(value));

  return (
    <div className="usage-charts">
      {chart.rows.length > 0 && (
        <figure className="usage-chart">
          <figcaption>{t('usage.overTime')}</figcaption>
          <ResponsiveContainer width="100%" height={280} initialDimension={{ width: 600, height: 280 }}>
            <LineChart data={chart.rows} margin={{ top: 8, right: 16, bottom: 0, left: 8 }}>
              <CartesianGrid stroke="var(--border)" strokeDasharray="3 3" vertical={false} />
              <XAxis
                dataKey="ts"
                {...(ticks.length > 1 ? { ticks } : {})}
                interval="preserveStartEnd"
                minTickGap={24}
                tickFormatter={times.tick}
                tick={axisTick}
                stroke="var(--border)"
              />
              <YAxis tickFormatter={numbers.axis} tick={axisTick} stroke="var(--border)" width={72} />
              <Tooltip
                {...tooltipStyle}
                cursor={{ stroke: 'var(--muted)' }}
                labelFormatter={(label) => times.label(String(label))}
                formatter={full}
              />
              {chart.groups.length > 1 && <Legend wrapperStyle={legendStyle} />}
              {chart.groups.map((group, i) => (
                <Line
                  key={group.key}
                  type="monotone"
                  dataKey={group.key}
                  name={group.name}
                  stroke={seriesColour(i)}
                  strokeWidth={2}
                  dot={false}
                  isAnimationActive={false}
                />
              ))}
            </LineChart>
          </ResponsiveContainer>
        </figure>
      )}
      {bars.length > 0 && (
        <figure className="usage-chart">
          <figcaption>{t('usage.models')}</figcaption>
          <ResponsiveContainer
            width="100%"
            height={Math.max(160, bars.length * 44 + 60)}
            initialDimension={{ width: 600, height: 160 }}
          >
            <BarChart data={bars} layout="vertical" margin={{ top: 8, right: 16, bottom: 0, left: 0 }}>
              <CartesianGrid stroke="var(--border)" strokeDasharray="3 3" horizontal={false} />
              <XAxis type="number" tickFormatter={numbers.axis} tick={axisTick} stroke="var(--border)" />
              <YAxis type="category" dataKey="name" width={180} tick={axisTick} stroke="var(--border)" />
              <Tooltip {...tooltipStyle} cursor={{ fill: 'var(--raised)' }} formatter={full} />
              <Legend wrapperStyle={legendStyle} />
              <Bar dataKey="sent" name={sent} fill={seriesColour(0)} radius={[0, 3, 3, 0]} isAnimationActive={false} />
              <Bar dataKey="received" name={received} fill={seriesColour(1)} radius={[0, 3, 3, 0]} isAnimationActive={false} />
            </BarChart>
          </ResponsiveContainer>
        </figure>
      )}
    </div>
  );
}
