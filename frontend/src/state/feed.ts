// The back end's events and conversation states, applied to the store in the back end's order.
//
// Per conversation the feed keeps the sequence number of the last event applied. An event already
// reflected is skipped; one that cannot follow on (a hole, or a merged event partly reflected)
// makes the feed read the conversation's state again instead. While a state is being read its
// conversation's events are held, and those the state does not yet reflect are applied after it.
// Events of conversations the page has not loaded are dropped: their state is read when opened.
import {
  applyToMessage,
  asPayload,
  debugMessage,
  eventTime,
  findConversationOf,
  isMessageEvent,
  messageIdOf,
  parseAsk,
  parseConfirm,
  readRecord,
  updateMessage,
  upsertMessage,
  type EventContext,
} from './events';
import { limits, without, type Kit } from './kit';
import { runIdOf } from './selectors';
import type { AppData } from './store';
import { firstSeqOf, parseConversationState, seqDecision, seqOf, type ConversationState } from './sync';

export interface Feed {
  handleEvent(name: string, payload: unknown): void;
  // Reads a conversation's state unless the page has it and is in step; answers whether the
  // conversation is loaded now.
  ensureLoaded(id: string): Promise<boolean>;
  // Drops everything kept about a conversation that is gone.
  forget(id: string): void;
}

interface Track {
  seq?: number | undefined; // the last event applied, undefined until one with a number is
  reading?: Promise<boolean> | undefined; // the state read going on
  again: boolean; // read once more when the current read ends: it may predate a loss
  held: [string, unknown][];
  stale: boolean; // a read failed after the conversation was loaded: the copy may lack events
}

// Events held for one conversation during a read; past this the read is simply repeated.
const maxHeld = 10_000;

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function createFeed(kit: Kit): Feed {
  const tracks = new Map<string, Track>();

  const track = (id: string): Track => {
    let tr = tracks.get(id);
    if (!tr) {
      tr = { again: false, held: [], stale: false };
      tracks.set(id, tr);
    }
    return tr;
  };

  const install = (id: string, state: ConversationState): void => {
    kit.set((s) => {
      const runId = state.running && state.messageId !== '' ? state.messageId : '';
      const confirm = state.confirm === null ? null : parseConfirm(state.confirm, messageIdOf(state.confirm) || runId);
      const ask = state.ask === null ? null : parseAsk(state.ask, messageIdOf(state.ask) || runId);
      return {
        conversations: s.conversations.map((c) => (c.id === id ? { ...c, messages: state.messages, messagesLoaded: true } : c)),
        runs: runId !== '' ? { ...s.runs, [id]: runId } : without(s.runs, id),
        confirms: confirm ? { ...s.confirms, [id]: confirm } : without(s.confirms, id),
        asks: ask ? { ...s.asks, [id]: ask } : without(s.asks, id),
      };
    });
  };

  const readState = (id: string): Promise<boolean> => {
    const tr = track(id);
    if (tr.reading) {
      tr.again = true;
      return tr.reading;
    }
    const reading = (async (): Promise<boolean> => {
      for (;;) {
        tr.again = false;
        let state: ConversationState;
        try {
          state = parseConversationState(await kit.timed<unknown>('GetConversationState', [id], limits.state));
        } catch (err) {
          kit.log(`load conversation ${id} failed:`, err);
          tr.held = [];
          tr.reading = undefined;
          // A copy the page shows may now lack events: the next one reads it again.
          tr.stale = kit.conversation(id)?.messagesLoaded === true;
          return false;
        }
        // Deleted while the read went on.
        if (tracks.get(id) !== tr || !kit.conversation(id)) return false;
        install(id, state);
        tr.seq = state.seq;
        tr.stale = false;
        if (tr.again) continue;
        const held = tr.held;
        tr.held = [];
        tr.reading = undefined;
        for (const [name, payload] of held) route(id, name, payload);
        return true;
      }
    })();
    // The body stops at its first await, so this is set before any of its ends clears it.
    tr.reading = reading;
    return reading;
  };

  const finishRun = (s: AppData, id: string, messageId: string): Partial<AppData> => {
    const patch: Partial<AppData> = {};
    if (s.runs[id] === messageId) patch.runs = without(s.runs, id);
    if (s.confirms[id]?.messageId === messageId) patch.confirms = without(s.confirms, id);
    if (s.asks[id]?.messageId === messageId) patch.asks = without(s.asks, id);
    return patch;
  };

  // One event applied to the conversation's copy: the same reducer the back end runs on its own.
  const apply = (id: string, name: string, payload: unknown): void => {
    const s = kit.get();
    const target = s.conversations.find((c) => c.id === id);
    if (!target) return;
    const ctx: EventContext = { now: eventTime(payload, kit.now()), t: kit.t };
    const messageId = messageIdOf(payload);
    const withMessages = (messages: typeof target.messages): Partial<AppData> =>
      messages === target.messages ? {} : { conversations: s.conversations.map((c) => (c === target ? { ...c, messages } : c)) };
    switch (name) {
      case 'chat:message': {
        const record = readRecord(payload);
        if (record) kit.set(withMessages(upsertMessage(target.messages, record)));
        return;
      }
      case 'chat:debug':
        kit.set(withMessages([...target.messages, debugMessage(payload, ctx, kit.newId())]));
        return;
      case 'chat:confirm':
        kit.set({ confirms: { ...s.confirms, [id]: parseConfirm(payload, messageId || (runIdOf(s, id) ?? '')) } });
        return;
      case 'chat:ask':
        kit.set({ asks: { ...s.asks, [id]: parseAsk(payload, messageId || (runIdOf(s, id) ?? '')) } });
        return;
      default:
        break;
    }
    if (!isMessageEvent(name) || messageId === '') return;
    const patch = withMessages(updateMessage(target.messages, messageId, (m) => applyToMessage(m, name, payload, ctx)));
    if (name === 'chat:usage') {
      const total = asPayload(payload)['totalTokens'];
      if (typeof total === 'number' && Number.isFinite(total)) patch.sessionTokens = s.sessionTokens + total;
    }
    if (name === 'chat:done' || name === 'chat:error') Object.assign(patch, finishRun(s, id, messageId));
    kit.set(patch);
  };

  // Where an event of a known conversation goes: held during a read, dropped when the page does
  // not show that conversation, else checked against the order.
  const route = (id: string, name: string, payload: unknown): void => {
    const tr = tracks.get(id);
    if (tr?.reading) {
      if (tr.held.length < maxHeld) tr.held.push([name, payload]);
      else {
        tr.held = [];
        tr.again = true;
      }
      return;
    }
    if (kit.conversation(id)?.messagesLoaded !== true) return;
    if (tr?.stale) {
      void readState(id);
      return;
    }
    const decision = seqDecision(tr?.seq, seqOf(payload), firstSeqOf(payload));
    if (decision === 'skip') return;
    if (decision === 'reread') {
      void readState(id);
      return;
    }
    const seq = seqOf(payload);
    if (seq !== undefined) track(id).seq = seq;
    apply(id, name, payload);
  };

  // Titles are not part of the state a read gives, so one is taken whenever it comes.
  const applyTitle = (id: string, title: string): void => {
    const target = kit.conversation(id);
    if (title === '' || !target || target.title === title) return;
    kit.updateConversation(id, (c) => ({ ...c, title }));
    void kit.tryCall('RenameConversation', [id, title]);
  };

  const resync = (payload: unknown): void => {
    const listed = asPayload(payload)['conversationIds'];
    const ids = Array.isArray(listed) ? listed.filter((x): x is string => typeof x === 'string' && x !== '') : [];
    const known = (id: string) => kit.conversation(id)?.messagesLoaded === true || tracks.get(id)?.reading !== undefined;
    const targets = ids.length > 0 ? ids.filter(known) : kit.get().conversations.map((c) => c.id).filter(known);
    for (const id of targets) void readState(id);
  };

  // Payloads of older back ends name no conversation: the one holding the message is meant (the
  // active one for a request naming no message).
  const legacy = (name: string, payload: unknown): void => {
    const s = kit.get();
    if (name === 'chat:title') {
      const p = asPayload(payload);
      applyTitle(str(p['chatId']), str(p['title']));
      return;
    }
    const messageId = messageIdOf(payload);
    let target = messageId === '' ? undefined : findConversationOf(s.conversations, messageId)?.id;
    if (name === 'chat:confirm' || name === 'chat:ask') target ??= s.activeConversationId ?? '';
    if (target !== undefined) route(target, name, payload);
  };

  return {
    handleEvent(name, payload) {
      if (name === 'mcp:connected') {
        void kit.get().refreshMcp();
        return;
      }
      if (name === 'chat:resync') {
        resync(payload);
        return;
      }
      if (!name.startsWith('chat:')) return;
      const id = str(asPayload(payload)['conversationId']);
      if (id === '') {
        legacy(name, payload);
        return;
      }
      if (name === 'chat:title') applyTitle(id, str(asPayload(payload)['title']));
      route(id, name, payload);
    },

    ensureLoaded(id) {
      const target = kit.conversation(id);
      if (!target) return Promise.resolve(false);
      const tr = tracks.get(id);
      if (tr?.reading) return tr.reading;
      if (target.messagesLoaded === true && tr?.stale !== true) return Promise.resolve(true);
      return readState(id);
    },

    forget(id) {
      tracks.delete(id);
      kit.set((s) => ({ runs: without(s.runs, id), confirms: without(s.confirms, id), asks: without(s.asks, id) }));
    },
  };
}
