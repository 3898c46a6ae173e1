// Keeping the page's copy of a conversation in step with the back end's: which event to apply by
// its sequence number, and the conversation state read with GetConversationState. Pure.
import { asPayload, normaliseLoaded } from './events';
import type { Message } from './types';

// What to do with a run event given the last sequence number applied in its conversation.
export type SeqDecision = 'apply' | 'skip' | 'reread';

function seqNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isInteger(value) ? value : undefined;
}

// The event's place in its conversation's order; undefined when it carries none (older back ends).
export function seqOf(payload: unknown): number | undefined {
  return seqNumber(asPayload(payload)['seq']);
}

// The first piece of a merged event; the event itself when it is not merged.
export function firstSeqOf(payload: unknown): number | undefined {
  const p = asPayload(payload);
  const seq = seqNumber(p['seq']);
  const first = seqNumber(p['firstSeq']);
  return first !== undefined && seq !== undefined && first <= seq ? first : seq;
}

// An event already reflected is skipped. A merged event whose first pieces were, and an event past
// a hole, cannot be applied in part: the conversation is read again instead. Without a known last
// number (or an event without one) there is nothing to check against.
export function seqDecision(last: number | undefined, seq: number | undefined, firstSeq: number | undefined = seq): SeqDecision {
  if (seq === undefined || last === undefined) return 'apply';
  const first = firstSeq ?? seq;
  if (seq <= last) return 'skip';
  if (first <= last) return 'reread';
  if (first > last + 1) return 'reread';
  return 'apply';
}

// A conversation as the back end has it. seq is undefined for older back ends, which sent only the
// stored list.
export interface ConversationState {
  messages: Message[];
  running: boolean;
  messageId: string; // the run going on, '' for none
  seq: number | undefined;
  confirm: unknown; // a "chat:confirm" payload waiting for the user, or null
  ask: unknown; // a "chat:ask" payload waiting for the user, or null
}

function recordList(value: unknown): Message[] {
  if (!Array.isArray(value)) throw new Error('conversation state: messages is not a list');
  // Records are the back end's own; only what cannot be a record at all is left out.
  return value.filter(
    (m): m is Message => m !== null && typeof m === 'object' && typeof (m as { id?: unknown }).id === 'string',
  );
}

// Nothing that is not running may look as if it ran on; the message of the run going on is shown
// as it stands and streams on.
function settled(messages: Message[], runId: string): Message[] {
  if (runId === '') return normaliseLoaded(messages);
  const at = messages.findIndex((m) => m.id === runId);
  if (at < 0) return normaliseLoaded(messages);
  const run = messages[at]!;
  return [...normaliseLoaded(messages.slice(0, at)), run, ...normaliseLoaded(messages.slice(at + 1))];
}

const empty: ConversationState = { messages: [], running: false, messageId: '', seq: undefined, confirm: null, ask: null };

// Reads GetConversationState's answer: the state object, or the JSON text of the stored list that
// older back ends answer. Throws on anything else.
export function parseConversationState(raw: unknown): ConversationState {
  let value = raw;
  if (typeof value === 'string') {
    if (value === '' || value === '[]') return empty;
    value = JSON.parse(value) as unknown;
  }
  if (value === null || value === undefined) return empty;
  if (Array.isArray(value)) return { ...empty, messages: normaliseLoaded(recordList(value)) };
  if (typeof value !== 'object') throw new Error('conversation state is neither an object nor a list');
  const p = value as Record<string, unknown>;
  const running = p['running'] === true;
  const messageId = running && typeof p['messageId'] === 'string' ? p['messageId'] : '';
  const objectOrNull = (v: unknown) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null);
  return {
    messages: settled(recordList(p['messages'] ?? []), messageId),
    running,
    messageId,
    seq: seqNumber(p['seq']),
    confirm: objectOrNull(p['confirm']),
    ask: objectOrNull(p['ask']),
  };
}
