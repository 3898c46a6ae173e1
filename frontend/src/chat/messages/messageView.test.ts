import { describe, expect, it } from 'vitest';

import { createI18n, translatorFor } from '../../i18n';
import type { Block, Plan, ToolCall } from '../../state/types';
import {
  callState,
  groupState,
  isNearBottom,
  numberFormatter,
  planCounts,
  reasoningTitle,
  streamingTextIndex,
  usageView,
  welcomeFooter,
} from './messageView';

const ru = translatorFor(createI18n('ru', false));
const en = translatorFor(createI18n('en', false));

const text = (content: string): Block => ({ kind: 'text', content });
const tool = (id: string): Block => ({ kind: 'tool', toolCallId: id });
const reasoning: Block = { kind: 'reasoning', content: 'hm', startedAt: 0 };

describe('streamingTextIndex', () => {
  it.each<[string, Block[], boolean, number]>([
    ['last text block of a streaming message', [reasoning, text('a'), tool('tc-1'), text('b')], true, 3],
    ['text before a running tool', [text('a'), tool('tc-1')], true, 0],
    ['finished message', [text('a'), text('b')], false, -1],
    ['no text yet', [reasoning, tool('tc-1')], true, -1],
    ['empty', [], true, -1],
  ])('%s', (_name, blocks, streaming, want) => {
    expect(streamingTextIndex(blocks, streaming)).toBe(want);
  });
});

describe('callState', () => {
  it.each<[string, Pick<ToolCall, 'status' | 'interrupted'>, boolean, string]>([
    ['running in a live message', { status: 'running' }, true, 'running'],
    ['running in a finished message never finishes', { status: 'running' }, false, 'interrupted'],
    ['marked interrupted on load', { status: 'error', interrupted: true }, false, 'interrupted'],
    ['done', { status: 'done' }, true, 'done'],
    ['error', { status: 'error' }, false, 'error'],
  ])('%s', (_name, call, streaming, want) => {
    expect(callState(call, streaming)).toBe(want);
  });

  const c = (status: ToolCall['status'], extra: Partial<ToolCall> = {}): ToolCall => ({
    id: `tc-${status}`,
    name: 'read',
    formatted: '',
    status,
    ...extra,
  });
  it.each<[string, ToolCall[], boolean, string]>([
    ['any running makes the group running', [c('done'), c('running'), c('error')], true, 'running'],
    ['an error wins over done', [c('done'), c('error')], false, 'error'],
    ['all done', [c('done'), c('done')], false, 'done'],
    ['stopped mid-call', [c('done'), c('running')], false, 'interrupted'],
  ])('group: %s', (_name, calls, streaming, want) => {
    expect(groupState(calls, streaming)).toBe(want);
  });
});

describe('planCounts', () => {
  const plan = (...statuses: string[]): Plan => ({
    goal: '',
    notes: '',
    steps: statuses.map((status, i) => ({ id: String(i + 1), description: `step ${i + 1}`, status })),
  });
  it.each<[string, Plan, ReturnType<typeof planCounts>]>([
    ['mixed', plan('completed', 'in_progress', 'pending', 'pending'), { total: 4, completed: 1, inProgress: 1, remaining: 2, settled: false }],
    ['all completed', plan('completed', 'completed'), { total: 2, completed: 2, inProgress: 0, remaining: 0, settled: true }],
    ['completed and cancelled', plan('completed', 'cancelled'), { total: 2, completed: 1, inProgress: 0, remaining: 0, settled: true }],
    ['no steps is not settled', plan(), { total: 0, completed: 0, inProgress: 0, remaining: 0, settled: false }],
  ])('%s', (_name, p, want) => {
    expect(planCounts(p)).toEqual(want);
  });
});

describe('usageView', () => {
  const usage = { totalTokens: 1500, promptTokens: 1200, completionTokens: 300 };
  const ruFormat = numberFormatter('ru-RU');
  const nbsp = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

  it.each<[string, boolean | undefined, number, string | null, string | null]>([
    ['session larger than the message', false, 4000, '1 500 токенов (1 200 вх + 300 вых)', 'сессия: 4 000'],
    ['session equal to the message', false, 1500, '1 500 токенов (1 200 вх + 300 вых)', null],
    ['session smaller (never added up yet)', undefined, 0, '1 500 токенов (1 200 вх + 300 вых)', null],
    ['still streaming', true, 4000, null, null],
  ])('%s', (_name, streaming, session, line, sessionText) => {
    const view = usageView(ru, { streaming, usage }, session, ruFormat);
    expect(view && nbsp(view.line)).toBe(line);
    expect(view && view.session && nbsp(view.session)).toBe(line === null ? null : sessionText);
  });

  it.each<[number, string]>([
    [1, '1 токен'],
    [3, '3 токена'],
    [21, '21 токен'],
    [11, '11 токенов'],
  ])('plural form for %i', (total, start) => {
    const view = usageView(ru, { usage: { totalTokens: total, promptTokens: 0, completionTokens: total } }, 0, ruFormat);
    expect(view?.line.startsWith(`${start} (`)).toBe(true);
  });

  it('formats for English', () => {
    const view = usageView(en, { usage }, 12345, numberFormatter('en-US'));
    expect(view).toEqual({ line: '1,500 tokens (1,200 in + 300 out)', session: 'session: 12,345' });
  });

  it('gives nothing without usage', () => {
    expect(usageView(ru, { streaming: false }, 10, ruFormat)).toBeNull();
  });
});

describe('reasoningTitle', () => {
  it.each<[number | undefined, string]>([
    [undefined, 'Размышляю...'],
    [1, 'Размышлял 1 секунду'],
    [3, 'Размышлял 3 секунды'],
    [5, 'Размышлял 5 секунд'],
    [0, 'Размышлял 0 секунд'],
  ])('%s', (duration, want) => {
    expect(reasoningTitle(ru, duration)).toBe(want);
  });
});

describe('welcomeFooter', () => {
  const projects = [
    { id: 'default', name: 'default', created_at: 0, updated_at: 0 },
    { id: 'p1', name: 'Сайт', directory: '/home/u/site', created_at: 0, updated_at: 0 },
  ];
  const mcp = [
    { name: 'a', connected: true, toolCount: 3 },
    { name: 'b', connected: false, toolCount: 0 },
    { name: 'c', connected: true, toolCount: 1 },
  ];
  it.each<[string, string, { project: string; directory: string; mcpConnected: number }]>([
    ['default project has its own name', 'default', { project: 'Общее', directory: '', mcpConnected: 2 }],
    ['named project with its directory', 'p1', { project: 'Сайт', directory: '/home/u/site', mcpConnected: 2 }],
    ['unknown project shows its id', 'gone', { project: 'gone', directory: '', mcpConnected: 2 }],
  ])('%s', (_name, active, want) => {
    expect(welcomeFooter(ru, projects, active, mcp)).toEqual(want);
  });
});

describe('isNearBottom', () => {
  it.each<[number, number, number, boolean]>([
    [1000, 600, 400, true], // at the bottom
    [1000, 540, 400, true], // 60 px above
    [1000, 539, 400, false], // 61 px above
    [300, 0, 400, true], // shorter than the view
  ])('height %i top %i view %i', (height, top, view, want) => {
    expect(isNearBottom(height, top, view)).toBe(want);
  });
});
