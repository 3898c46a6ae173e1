// The decisions behind the message list that are not layout: which text block still grows, how a
// tool call's state reads, the plan card's counts, the usage line and the welcome footer. Pure;
// texts come through a translate function.

import type { Translate } from '../../i18n';
import { defaultProjectId } from '../../lib/names';
import type { Block, McpConnection, Plan, Project, ToolCall, Usage } from '../../state/types';

// The index of the text block that still grows (and carries the caret): the last text block of a
// streaming message; -1 when there is none.
export function streamingTextIndex(blocks: readonly Block[], streaming: boolean): number {
  if (!streaming) return -1;
  for (let i = blocks.length - 1; i >= 0; i--) if (blocks[i]!.kind === 'text') return i;
  return -1;
}

export type CallState = 'running' | 'done' | 'error' | 'interrupted';

// A call still marked running in a message that no longer streams will never finish (the run was
// stopped or the page reloaded): it must not spin forever.
export function callState(call: Pick<ToolCall, 'status' | 'interrupted'>, messageStreaming: boolean): CallState {
  if (call.interrupted) return 'interrupted';
  if (call.status === 'running') return messageStreaming ? 'running' : 'interrupted';
  return call.status;
}

// The state a group of calls shows: running while any runs, error when any failed, else done.
export function groupState(calls: readonly ToolCall[], messageStreaming: boolean): CallState {
  const states = calls.map((c) => callState(c, messageStreaming));
  if (states.includes('running')) return 'running';
  if (states.includes('error')) return 'error';
  if (states.includes('interrupted')) return 'interrupted';
  return 'done';
}

export interface PlanCounts {
  total: number;
  completed: number;
  inProgress: number;
  remaining: number; // steps not started yet
  settled: boolean; // nothing is left to do: every step completed or cancelled
}

export function planCounts(plan: Plan): PlanCounts {
  const count = (status: string) => plan.steps.filter((s) => s.status === status).length;
  const completed = count('completed');
  const cancelled = count('cancelled');
  const total = plan.steps.length;
  return {
    total,
    completed,
    inProgress: count('in_progress'),
    remaining: count('pending'),
    settled: total > 0 && completed + cancelled === total,
  };
}

export function planPercent(counts: PlanCounts): number {
  return counts.total === 0 ? 0 : Math.round((counts.completed / counts.total) * 100);
}

export interface UsageView {
  line: string;
  session: string | null;
}

// The line under a finished assistant message, or null while it streams or when it has no usage.
// The session total is added only when it says more than the message's own total.
export function usageView(
  t: Translate,
  message: { streaming?: boolean | undefined; usage?: Usage | undefined },
  sessionTokens: number,
  format: (n: number) => string,
): UsageView | null {
  const usage = message.usage;
  if (message.streaming || !usage) return null;
  const line = t('message.usage', {
    count: usage.totalTokens,
    total: format(usage.totalTokens),
    prompt: format(usage.promptTokens),
    completion: format(usage.completionTokens),
  });
  const session = sessionTokens > usage.totalTokens ? t('message.session', { value: format(sessionTokens) }) : null;
  return { line, session };
}

// Building a NumberFormat is costly and every mounted message's usage line needs one: one per
// locale, kept for the page's life, and built on the first number formatted (the first one loads
// the locale's data, which would otherwise delay the first screen).
const formatters = new Map<string, (n: number) => string>();

export function numberFormatter(localeTag: string): (n: number) => string {
  let formatter = formatters.get(localeTag);
  if (!formatter) {
    let format: Intl.NumberFormat | undefined;
    formatter = (n) => (format ??= new Intl.NumberFormat(localeTag)).format(n);
    formatters.set(localeTag, formatter);
  }
  return formatter;
}

export function reasoningTitle(t: Translate, duration: number | undefined): string {
  return duration === undefined ? t('message.reasoningOpen') : t('message.reasoningDone', { count: duration });
}

export interface WelcomeFooter {
  project: string;
  directory: string;
  mcpConnected: number;
}

export function welcomeFooter(
  t: Translate,
  projects: readonly Project[],
  activeProjectId: string,
  mcp: readonly McpConnection[],
): WelcomeFooter {
  const project = projects.find((p) => p.id === activeProjectId);
  const name = activeProjectId === defaultProjectId ? t('welcome.defaultProject') : (project?.name ?? activeProjectId);
  return {
    project: name,
    directory: project?.directory ?? '',
    mcpConnected: mcp.filter((c) => c.connected).length,
  };
}

export const starterIds = ['document', 'plan', 'review', 'search'] as const;
export type StarterId = (typeof starterIds)[number];

// The list follows new output while the user is this close to its bottom.
export const followThresholdPx = 60;

export function isNearBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= followThresholdPx;
}
