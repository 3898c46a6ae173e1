// How an assistant message's tool calls are shown: the kind and label of a tool, runs of
// consecutive calls of one kind folded into a group, the sub-agent card's title and the status
// line under the message list. Pure; texts come through a translate function.

import type { Block, ToolCall } from '../state/types';

export type ToolKind = 'files' | 'search' | 'commands' | 'web' | 'other';

import type { Translate } from '../i18n';

const kinds: Readonly<Record<string, ToolKind>> = {
  read: 'files',
  write: 'files',
  edit: 'files',
  list: 'files',
  search: 'search',
  exec: 'commands',
  web_search: 'web',
  fetch: 'web',
};

// Tools with a text of their own; every other tool (MCP ones too) shows its name.
const labelled = new Set([
  'read', 'write', 'edit', 'exec', 'search', 'list', 'web_search', 'fetch', 'subagent', 'plan', 'ask', 'recall',
]);

// Calls that never join a group: questions and titles stand alone, sub-agents get a card.
const ungrouped = new Set(['ask', 'set_title', 'subagent']);

// Calls the status line does not name: they are not work the user waits for.
const silent = new Set(['set_title', 'ask']);

export function toolKind(name: string): ToolKind {
  return Object.hasOwn(kinds, name) ? kinds[name]! : 'other';
}

export function toolLabel(t: Translate, name: string): string {
  return labelled.has(name) ? t(`tools.labels.${name}`) : name;
}

export function groupTitle(t: Translate, kind: ToolKind, count: number): string {
  return t(`tools.groups.${kind}`, { count });
}

// The card title of a sub-agent call: its formatted call without the tool's own name in front.
export function subagentTitle(t: Translate, formatted: string): string {
  const title = formatted.trim().replace(/^subagent\s+/, '').trim();
  return title === '' || title === 'subagent' ? t('tools.subagent.task') : title;
}

export type ContentItem =
  | { type: 'block'; key: string; block: Exclude<Block, { kind: 'tool' }> }
  | { type: 'tool'; key: string; call: ToolCall }
  | { type: 'group'; key: string; kind: ToolKind; calls: ToolCall[]; open: boolean }
  | { type: 'subagent'; key: string; call: ToolCall };

// Groups wider than this start closed.
const openGroupMax = 2;

// The message's blocks in order, with consecutive tool blocks of one kind folded into a group.
// A group of one is shown as the call alone. A tool block whose call the message does not have
// shows nothing and does not break a run.
export function groupBlocks(blocks: readonly Block[], toolCalls: readonly ToolCall[]): ContentItem[] {
  const byId = new Map<string, ToolCall>();
  for (const call of toolCalls) if (!byId.has(call.id)) byId.set(call.id, call);

  const items: ContentItem[] = [];
  let run: { kind: ToolKind; calls: ToolCall[] } | null = null;
  const flush = () => {
    if (!run) return;
    const [first] = run.calls;
    if (run.calls.length === 1 && first) {
      items.push({ type: 'tool', key: `tool:${first.id}`, call: first });
    } else if (first) {
      items.push({
        type: 'group',
        key: `group:${first.id}`,
        kind: run.kind,
        calls: run.calls,
        open: run.calls.length <= openGroupMax,
      });
    }
    run = null;
  };

  blocks.forEach((block, index) => {
    if (block.kind !== 'tool') {
      flush();
      items.push({ type: 'block', key: `block:${index}`, block });
      return;
    }
    const call = byId.get(block.toolCallId);
    if (!call) return;
    if (ungrouped.has(call.name)) {
      flush();
      items.push(
        call.name === 'subagent'
          ? { type: 'subagent', key: `subagent:${call.id}`, call }
          : { type: 'tool', key: `tool:${call.id}`, call },
      );
      return;
    }
    const kind = toolKind(call.name);
    if (run && run.kind === kind) {
      run.calls.push(call);
      return;
    }
    flush();
    run = { kind, calls: [call] };
  });
  flush();
  return items;
}

// The newest call still running, leaving out the ones the status line does not name.
export function latestRunningTool(toolCalls: readonly ToolCall[]): ToolCall | undefined {
  for (let i = toolCalls.length - 1; i >= 0; i--) {
    const call = toolCalls[i]!;
    if (call.status === 'running' && !silent.has(call.name)) return call;
  }
  return undefined;
}

export interface StatusInput {
  awaitingConfirmation: boolean;
  running: boolean;
  toolCalls: readonly ToolCall[]; // of the message the run fills
}

// The line under the message list, or null when nothing goes on.
export function statusLine(t: Translate, input: StatusInput): string | null {
  if (input.awaitingConfirmation) return t('chat.status.awaitingConfirmation');
  if (!input.running) return null;
  const call = latestRunningTool(input.toolCalls);
  return call ? t('chat.status.running', { label: toolLabel(t, call.name) }) : t('chat.status.thinking');
}
