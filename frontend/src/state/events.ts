// Applying the back end's run events to the front end's records. Pure functions on immutable
// data: each returns new objects for what changed and the same objects for what did not.
import { debugMessageText, readErrorParams, type Translate } from '../i18n';
import { ru } from '../i18n/ru';
import {
  confirmWarnings,
  type AskRequest,
  type Block,
  type ConfirmDetail,
  type ConfirmGrant,
  type ConfirmRequest,
  type ConfirmSandbox,
  type ConfirmWarning,
  type Conversation,
  type ErrorBlock,
  type Message,
  type Plan,
  type PlanStep,
  type Question,
  type ReasoningBlock,
  type ToolCall,
  type ToolStatus,
  type Usage,
} from './types';

export type { Translate };

export interface EventContext {
  now: number; // Unix milliseconds
  t: Translate;
}

// The events that change one message, found by the payload's messageId.
export const messageEvents = [
  'chat:token',
  'chat:reasoning',
  'chat:tool-call',
  'chat:tool-result',
  'chat:subagent',
  'chat:usage',
  'chat:condensing',
  'chat:plan',
  'chat:done',
  'chat:error',
] as const;
export type MessageEventName = (typeof messageEvents)[number];

// Every back-end event the page listens to.
export const pageEvents = [
  ...messageEvents,
  'chat:message',
  'chat:debug',
  'chat:confirm',
  'chat:ask',
  'chat:title',
  'chat:resync',
  'mcp:connected',
] as const;

type Payload = Record<string, unknown>;

export function asPayload(value: unknown): Payload {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Payload) : {};
}
function str(p: Payload, key: string): string {
  const v = p[key];
  return typeof v === 'string' ? v : '';
}
function num(p: Payload, key: string): number {
  const v = p[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
function bool(p: Payload, key: string): boolean {
  return p[key] === true;
}

export function messageIdOf(payload: unknown): string {
  return str(asPayload(payload), 'messageId');
}

function closeReasoning(blocks: Block[], now: number): Block[] {
  const last = blocks[blocks.length - 1];
  if (!last || last.kind !== 'reasoning' || last.duration !== undefined) return blocks;
  const closed: ReasoningBlock = {
    ...last,
    duration: Math.max(0, Math.round((now - last.startedAt) / 1000)),
  };
  return [...blocks.slice(0, -1), closed];
}

// An opening fence: up to three spaces, then three or more backticks or tildes.
function fenceOpening(line: string): { ch: string; len: number } | undefined {
  const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
  if (!m || !m[1]) return undefined;
  const fence = m[1];
  // A backtick fence's info string may not hold backticks.
  if (fence[0] === '`' && line.slice(m[0].length).includes('`')) return undefined;
  return { ch: fence[0] ?? '`', len: fence.length };
}

function closesFence(line: string, open: { ch: string; len: number }): boolean {
  const m = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
  return !!m && !!m[1] && m[1][0] === open.ch && m[1].length >= open.len;
}

// Where a text block's finished part ends: after the line that closes a fenced code block, or
// after a blank line (outside code) preceded by more than 80 characters. Only whole lines count,
// so a fence still being typed is never cut.
export function splitPoint(text: string): number | undefined {
  let pos = 0;
  let fence: { ch: string; len: number } | undefined;
  for (;;) {
    const nl = text.indexOf('\n', pos);
    if (nl < 0) return undefined;
    const line = text.slice(pos, nl);
    if (fence) {
      if (closesFence(line, fence)) return nl + 1;
    } else {
      const opening = fenceOpening(line);
      if (opening) fence = opening;
      else if (line.trim() === '' && text.slice(0, pos).trim().length > 80) return nl + 1;
    }
    pos = nl + 1;
  }
}

function splitText(content: string): Block[] {
  const parts: Block[] = [];
  let rest = content;
  for (let at = splitPoint(rest); at !== undefined && at < rest.length; at = splitPoint(rest)) {
    parts.push({ kind: 'text', content: rest.slice(0, at) });
    rest = rest.slice(at);
  }
  parts.push({ kind: 'text', content: rest });
  return parts;
}

function appendToken(msg: Message, token: string, now: number): Message {
  const blocks = closeReasoning(msg.blocks ?? [], now);
  const last = blocks[blocks.length - 1];
  const head = last?.kind === 'text' ? blocks.slice(0, -1) : blocks;
  const content = (last?.kind === 'text' ? last.content : '') + token;
  return { ...msg, text: msg.text + token, blocks: [...head, ...splitText(content)] };
}

function appendReasoning(msg: Message, token: string, now: number): Message {
  const blocks = msg.blocks ?? [];
  const last = blocks[blocks.length - 1];
  if (last?.kind === 'reasoning' && last.duration === undefined) {
    return { ...msg, blocks: [...blocks.slice(0, -1), { ...last, content: last.content + token }] };
  }
  return { ...msg, blocks: [...blocks, { kind: 'reasoning', content: token, startedAt: now }] };
}

function addToolCall(msg: Message, p: Payload, now: number): Message {
  const calls = msg.toolCalls ?? [];
  const id = str(p, 'id');
  const status = str(p, 'status');
  const call: ToolCall = {
    id,
    name: str(p, 'name'),
    formatted: str(p, 'formatted'),
    status: status === 'done' || status === 'error' ? status : 'running',
  };
  const at = calls.findIndex((c) => c.id === id);
  if (at >= 0) {
    const old = calls[at];
    // Keep what the call already gathered (sub-agent progress) when it is announced again.
    const merged: ToolCall = old?.progress ? { ...call, progress: old.progress } : call;
    return { ...msg, toolCalls: calls.map((c, i) => (i === at ? merged : c)) };
  }
  const blocks = closeReasoning(msg.blocks ?? [], now);
  return { ...msg, toolCalls: [...calls, call], blocks: [...blocks, { kind: 'tool', toolCallId: id }] };
}

// A result names the call it finishes by id; payloads of older back ends name only the tool, and
// then the oldest running call of that name is the one.
function finishToolCall(msg: Message, p: Payload): Message {
  const calls = msg.toolCalls ?? [];
  const id = str(p, 'id');
  const name = str(p, 'name');
  const at = id !== '' ? calls.findIndex((c) => c.id === id) : calls.findIndex((c) => c.name === name && c.status === 'running');
  if (at < 0) return msg;
  const isError = bool(p, 'isError');
  const status: ToolStatus = isError ? 'error' : 'done';
  return {
    ...msg,
    toolCalls: calls.map((c, i) => (i === at ? { ...c, status, result: str(p, 'content'), isError } : c)),
  };
}

function applySubagent(msg: Message, p: Payload): Message {
  const calls = msg.toolCalls ?? [];
  const at = calls.findIndex((c) => c.id === str(p, 'toolCallId'));
  const call = calls[at];
  if (!call) return msg;
  const progress = call.progress ?? { content: '', reasoning: '', toolCalls: [] };
  const content = str(p, 'content');
  let next = progress;
  switch (str(p, 'kind')) {
    case 'delta':
      next = { ...progress, content: progress.content + content };
      break;
    case 'reasoning':
      next = { ...progress, reasoning: progress.reasoning + content };
      break;
    case 'tool_call':
      next = {
        ...progress,
        toolCalls: [...progress.toolCalls, { name: str(p, 'toolName'), formatted: str(p, 'formatted'), status: 'running' }],
      };
      break;
    case 'tool_result': {
      const name = str(p, 'toolName');
      let last = -1;
      progress.toolCalls.forEach((c, i) => {
        if (c.name === name && c.status === 'running') last = i;
      });
      if (last < 0) return msg;
      const status: ToolStatus = bool(p, 'isError') ? 'error' : 'done';
      next = { ...progress, toolCalls: progress.toolCalls.map((c, i) => (i === last ? { ...c, status } : c)) };
      break;
    }
    default:
      return msg;
  }
  return { ...msg, toolCalls: calls.map((c, i) => (i === at ? { ...c, progress: next } : c)) };
}

function readPlan(p: Payload): Plan {
  const raw = Array.isArray(p['steps']) ? (p['steps'] as unknown[]) : [];
  const steps: PlanStep[] = raw.map((s) => {
    const step = asPayload(s);
    return { id: str(step, 'id'), description: str(step, 'description'), status: str(step, 'status') };
  });
  return { goal: str(p, 'goal'), steps, notes: str(p, 'notes') };
}

function finish(msg: Message, now: number): Message {
  const blocks = closeReasoning(msg.blocks ?? [], now);
  const next: Message = { ...msg, streaming: false, isCondensing: false, blocks };
  if (msg.plan) {
    next.plan = {
      ...msg.plan,
      steps: msg.plan.steps.map((s) => (s.status === 'in_progress' ? { ...s, status: 'completed' } : s)),
    };
  }
  // A call still running when its answer ends never finished (stopped while it waited for the
  // user): it shows as interrupted, as it will after a reload.
  if (msg.toolCalls?.some((c) => c.status === 'running')) {
    next.toolCalls = msg.toolCalls.map((c) =>
      c.status === 'running' ? { ...c, status: 'error', isError: true, interrupted: true } : c,
    );
  }
  return next;
}

// The error block of a "chat:error" payload, as the back end stores it: its text, and the code and
// parameters when it sent them. Shown translated (ErrorNotice); kept as sent.
function errorBlock(p: Payload): ErrorBlock {
  const code = str(p, 'code');
  // The run's own failures are stored with the program's texts for them, as the back end does.
  const own = code === 'tool_loop' || code === 'max_iterations' ? ru.errors[code] : undefined;
  const block: ErrorBlock = { kind: 'error', content: own ?? str(p, 'error') };
  if (code !== '') block.code = code;
  const params = readErrorParams(p['params']);
  if (params) block.params = params;
  return block;
}

// One message event applied to its message.
export function applyToMessage(msg: Message, name: MessageEventName, payload: unknown, ctx: EventContext): Message {
  const p = asPayload(payload);
  switch (name) {
    case 'chat:token':
      return appendToken(msg, str(p, 'token'), ctx.now);
    case 'chat:reasoning':
      return appendReasoning(msg, str(p, 'token'), ctx.now);
    case 'chat:tool-call':
      return addToolCall(msg, p, ctx.now);
    case 'chat:tool-result':
      return finishToolCall(msg, p);
    case 'chat:subagent':
      return applySubagent(msg, p);
    case 'chat:usage': {
      const usage: Usage = {
        totalTokens: num(p, 'totalTokens'),
        promptTokens: num(p, 'promptTokens'),
        completionTokens: num(p, 'completionTokens'),
      };
      return { ...msg, usage };
    }
    case 'chat:condensing':
      return { ...msg, isCondensing: true };
    case 'chat:plan': {
      const blocks = msg.blocks ?? [];
      const hasPlan = blocks.some((b) => b.kind === 'plan');
      return { ...msg, plan: readPlan(p), blocks: hasPlan ? blocks : [...blocks, { kind: 'plan' }] };
    }
    case 'chat:done':
      return finish(msg, ctx.now);
    case 'chat:error': {
      const block = errorBlock(p);
      const done = finish(msg, ctx.now);
      return {
        ...done,
        // The stored form, the same in every language.
        text: msg.text === '' ? `Ошибка: ${block.content}` : msg.text,
        blocks: [...(done.blocks ?? []), block],
      };
    }
  }
}

export function isMessageEvent(name: string): name is MessageEventName {
  return (messageEvents as readonly string[]).includes(name);
}

// The conversation holding a message, wherever it is.
export function findConversationOf(conversations: Conversation[], messageId: string): Conversation | undefined {
  return conversations.find((c) => c.messages.some((m) => m.id === messageId));
}

// When the back end applied the event ("at", Unix milliseconds): reasoning times taken from it
// match the back end's copy of the message. The page's clock for payloads without one.
export function eventTime(payload: unknown, fallback: number): number {
  const at = asPayload(payload)['at'];
  return typeof at === 'number' && Number.isFinite(at) ? at : fallback;
}

// The list with one message changed; the same list when no message has that id. Searched from the
// end: the message a run changes is the newest or close to it.
export function updateMessage(messages: Message[], id: string, update: (m: Message) => Message): Message[] {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.id !== id) continue;
    const next = update(m);
    if (next === m) return messages;
    const out = messages.slice();
    out[i] = next;
    return out;
  }
  return messages;
}

// A "chat:message" record: replaces the record with its id, or is appended.
export function upsertMessage(messages: Message[], record: Message): Message[] {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i]!.id !== record.id) continue;
    const out = messages.slice();
    out[i] = record;
    return out;
  }
  return [...messages, record];
}

const roles = new Set(['user', 'assistant', 'debug']);

// The record a "chat:message" event carries, or undefined when it is none.
export function readRecord(payload: unknown): Message | undefined {
  const m = asPayload(asPayload(payload)['message']);
  if (typeof m['id'] !== 'string' || m['id'] === '' || typeof m['role'] !== 'string' || !roles.has(m['role'])) return undefined;
  if (typeof m['text'] !== 'string') return undefined;
  return m as unknown as Message;
}

// The newest message still streaming: the run going on in that list, if any.
export function lastStreaming(messages: Message[]): Message | undefined {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]!.streaming === true) return messages[i];
  return undefined;
}

// The debug message that follows a finished run: the context line, a blank line, the working memory.
export function debugMessage(payload: unknown, ctx: EventContext, id: string): Message {
  const p = asPayload(payload);
  const stats = { messages: num(p, 'messages'), tokens: num(p, 'tokens'), blocks: num(p, 'blocks') };
  const text = debugMessageText(ctx.t, stats, str(p, 'workMem'));
  return { id, role: 'debug', text, createdAt: ctx.now, blocks: [{ kind: 'text', content: text }] };
}

// Messages stored during a run that no longer goes on (the program ended mid-run): nothing will
// finish them now, so nothing may look as if it still runs.
export function normaliseLoaded(messages: Message[]): Message[] {
  return messages.map((m) => {
    const running = m.toolCalls?.some((c) => c.status === 'running') ?? false;
    // When the reasoning really ended is lost; a duration of 0 beats one counting up to today.
    const last = m.blocks?.[m.blocks.length - 1];
    const blocks = m.blocks && last?.kind === 'reasoning' ? closeReasoning(m.blocks, last.startedAt) : m.blocks;
    if (!m.streaming && !m.isCondensing && !running && blocks === m.blocks) return m;
    const next: Message = { ...m, streaming: false, isCondensing: false };
    if (blocks) next.blocks = blocks;
    if (m.toolCalls) {
      next.toolCalls = m.toolCalls.map((c) =>
        c.status === 'running' ? { ...c, status: 'error', isError: true, interrupted: true } : c,
      );
    }
    return next;
  });
}

function confirmDetail(value: unknown): ConfirmDetail | null {
  const p = asPayload(value);
  const kind = p['kind'];
  if (kind !== 'content' && kind !== 'diff') return null;
  return {
    kind,
    text: str(p, 'text'),
    bytes: Math.max(0, num(p, 'bytes')),
    lines: Math.max(0, num(p, 'lines')),
    truncated: bool(p, 'truncated'),
  };
}

function confirmWarningList(value: unknown): ConfirmWarning[] {
  if (!Array.isArray(value)) return [];
  const known = new Set<string>(confirmWarnings);
  const out: ConfirmWarning[] = [];
  for (const code of value) {
    if (typeof code === 'string' && known.has(code) && !out.includes(code as ConfirmWarning)) out.push(code as ConfirmWarning);
  }
  return out;
}

// A "chat:confirm" payload as the page keeps it. Older back ends send only the name and the
// formatted call, and a field of the wrong type counts as absent: empty, false or none.
export function parseConfirm(payload: unknown, messageId: string): ConfirmRequest {
  const p = asPayload(payload);
  const offers = asPayload(p['offers']);
  const sandbox = p['sandbox'];
  return {
    messageId,
    id: str(p, 'id'),
    name: str(p, 'name'),
    formatted: str(p, 'formatted'),
    target: str(p, 'target'),
    outside: bool(p, 'outside'),
    warnings: confirmWarningList(p['warnings']),
    detail: confirmDetail(p['detail']),
    offers: { folder: str(offers, 'folder'), host: str(offers, 'host'), remember: bool(offers, 'remember') },
    sandbox: sandbox === 'none' || sandbox === 'isolated' ? (sandbox satisfies ConfirmSandbox) : '',
  };
}

// A "chat:ask" payload as the page keeps it; id is what the answer names (empty from older back ends).
export function parseAsk(payload: unknown, messageId: string): AskRequest {
  const p = asPayload(payload);
  const raw: unknown[] = Array.isArray(p['questions']) ? p['questions'] : [];
  const questions = raw.filter((q): q is Question => typeof asPayload(q)['text'] === 'string');
  return { messageId, id: str(p, 'id'), questions };
}

// The approvals a request offers beyond this one call, in the order the dialog lists them.
export function offeredGrants(request: Pick<ConfirmRequest, 'offers'>): Exclude<ConfirmGrant, ''>[] {
  const out: Exclude<ConfirmGrant, ''>[] = [];
  if (request.offers.folder !== '') out.push('folder');
  if (request.offers.host !== '') out.push('host');
  if (request.offers.remember) out.push('remember');
  return out;
}
