import { describe, expect, it } from 'vitest';

import { firstSeqOf, parseConversationState, seqDecision, type SeqDecision } from './sync';
import type { Message } from './types';

describe('which event follows on', () => {
  // last applied, the event's seq and firstSeq (merged pieces), what to do
  it.each<[string, number | undefined, number | undefined, number | undefined, SeqDecision]>([
    ['the next one', 5, 6, undefined, 'apply'],
    ['the next one, merged from several pieces', 5, 9, 6, 'apply'],
    ['already reflected', 5, 5, undefined, 'skip'],
    ['older still', 5, 2, undefined, 'skip'],
    ['merged, every piece already reflected', 5, 5, 3, 'skip'],
    ['merged, its first pieces reflected and the rest not', 5, 8, 4, 'reread'],
    ['merged, starting at the last one applied', 5, 7, 5, 'reread'],
    ['after a hole', 5, 7, undefined, 'reread'],
    ['merged, after a hole', 5, 9, 7, 'reread'],
    ['nothing applied yet with a number', undefined, 40, 38, 'apply'],
    ['an event without a number (older back ends)', 5, undefined, undefined, 'apply'],
  ])('%s', (_name, last, seq, first, want) => {
    expect(seqDecision(last, seq, first ?? seq)).toBe(want);
  });

  it.each<[string, Record<string, unknown>, number | undefined]>([
    ['a single event', { seq: 7 }, 7],
    ['a merged event', { seq: 9, firstSeq: 6 }, 6],
    ['a first piece after the last makes no sense: the seq counts', { seq: 9, firstSeq: 12 }, 9],
    ['no number', { firstSeq: 3 }, undefined],
    ['a number that is not whole', { seq: 2.5 }, undefined],
  ])('first piece of %s', (_name, payload, want) => {
    expect(firstSeqOf(payload)).toBe(want);
  });
});

describe('a conversation state', () => {
  const user: Message = { id: 'u1', role: 'user', text: 'q', createdAt: 1 };
  const streaming = (id: string): Message => ({
    id,
    role: 'assistant',
    text: 'Пол',
    streaming: true,
    createdAt: 2,
    blocks: [{ kind: 'reasoning', content: 'думаю', startedAt: 5 }],
    toolCalls: [{ id: 'tc-1', name: 'read', formatted: 'read a', status: 'running' }],
  });

  it.each<[string, unknown, { texts: string[]; streaming: boolean[]; running: boolean; messageId: string; seq: number | undefined }]>([
    ['an empty text (older back ends)', '', { texts: [], streaming: [], running: false, messageId: '', seq: undefined }],
    ['an empty list as text', '[]', { texts: [], streaming: [], running: false, messageId: '', seq: undefined }],
    ['nothing', null, { texts: [], streaming: [], running: false, messageId: '', seq: undefined }],
    [
      'a stored list as text, saved mid-run: nothing runs on',
      JSON.stringify([user, streaming('m1')]),
      { texts: ['q', 'Пол'], streaming: [false, false], running: false, messageId: '', seq: undefined },
    ],
    [
      'the object with a run going on: its message streams on, an older leftover does not',
      { messages: [streaming('old'), user, streaming('m1')], running: true, messageId: 'm1', seq: 41, confirm: null, ask: null },
      { texts: ['Пол', 'q', 'Пол'], streaming: [false, false, true], running: true, messageId: 'm1', seq: 41 },
    ],
    [
      'the object with no run: every message reads finished',
      { messages: [user, streaming('m1')], running: false, messageId: '', seq: 7 },
      { texts: ['q', 'Пол'], streaming: [false, false], running: false, messageId: '', seq: 7 },
    ],
    [
      'the object as JSON text',
      JSON.stringify({ messages: [user], running: false, messageId: '', seq: 3 }),
      { texts: ['q'], streaming: [false], running: false, messageId: '', seq: 3 },
    ],
    [
      'entries that cannot be records are left out',
      { messages: [null, 'x', { role: 'user' }, user], running: false, seq: 2 },
      { texts: ['q'], streaming: [false], running: false, messageId: '', seq: 2 },
    ],
  ])('%s', (_name, raw, want) => {
    const state = parseConversationState(raw);
    expect({
      texts: state.messages.map((m) => m.text),
      streaming: state.messages.map((m) => m.streaming === true),
      running: state.running,
      messageId: state.messageId,
      seq: state.seq,
    }).toEqual(want);
  });

  it('keeps the running message exactly as the back end sent it', () => {
    const run = streaming('m1');
    const state = parseConversationState({ messages: [user, run], running: true, messageId: 'm1', seq: 1, confirm: null, ask: null });
    expect(state.messages[1]).toBe(run);
  });

  it('carries the waiting confirmation and question payloads', () => {
    const confirm = { id: 'k1', name: 'exec', formatted: 'exec ls', messageId: 'm1' };
    const ask = { id: 'a1', questions: [{ text: 'Какой?' }], messageId: 'm1' };
    const state = parseConversationState({ messages: [], running: true, messageId: 'm1', seq: 1, confirm, ask });
    expect([state.confirm, state.ask]).toEqual([confirm, ask]);
    expect(parseConversationState({ messages: [], confirm: 'k1', ask: [] })).toMatchObject({ confirm: null, ask: null });
  });

  it.each([
    ['text that is no JSON', '{oops'],
    ['a number', 5],
    ['messages that are no list', { messages: { id: 'u1' } }],
  ])('refuses %s', (_name, raw) => {
    expect(() => parseConversationState(raw)).toThrow();
  });
});
