// Schedules the saves of conversations' message lists: a change waits 400 ms (a newer change
// restarts the wait), an empty list is never saved, and saves of one conversation never overlap.
// Single-threaded like the page; the save function and the timers are injected for tests.
import type { Message } from './types';

export type SaveFn = (conversationId: string, messages: Message[]) => Promise<void>;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface Saver {
  // Schedules a save of this list after the delay.
  schedule(conversationId: string, messages: Message[]): void;
  // Saves the list now (dropping a scheduled one); resolves when that save has gone.
  flush(conversationId: string, messages: Message[]): Promise<void>;
  // Drops the scheduled and waiting saves of a conversation that is gone.
  cancel(conversationId: string): void;
  // Cancels every scheduled save; saves in flight still finish.
  dispose(): void;
}

interface Slot {
  timer?: unknown;
  inFlight?: Promise<void>;
  waiting?: Message[];
}

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

export function createSaver(
  save: SaveFn,
  options: { delayMs?: number; timers?: Timers; log?: (message: string, err: unknown) => void } = {},
): Saver {
  const delayMs = options.delayMs ?? 400;
  const timers = options.timers ?? defaultTimers;
  const log = options.log ?? ((message, err) => console.error(message, err));
  const slots = new Map<string, Slot>();

  const slotOf = (id: string): Slot => {
    let slot = slots.get(id);
    if (!slot) {
      slot = {};
      slots.set(id, slot);
    }
    return slot;
  };

  const cancelTimer = (slot: Slot): void => {
    if (slot.timer !== undefined) timers.clearTimeout(slot.timer);
    delete slot.timer;
  };

  const start = (id: string, slot: Slot, messages: Message[]): Promise<void> => {
    const run = (async () => {
      try {
        await save(id, messages);
      } catch (err) {
        log(`save conversation ${id} failed:`, err);
      }
    })();
    const tracked = run.then(() => {
      delete slot.inFlight;
      const next = slot.waiting;
      delete slot.waiting;
      if (next) return start(id, slot, next);
      if (slot.timer === undefined) slots.delete(id);
      return undefined;
    });
    slot.inFlight = tracked;
    return tracked;
  };

  // Sends the list now, or queues it behind the save in flight (replacing an older queued list).
  const submit = (id: string, messages: Message[]): Promise<void> => {
    const slot = slotOf(id);
    if (messages.length === 0) return slot.inFlight ?? Promise.resolve();
    if (slot.inFlight) {
      slot.waiting = messages;
      return slot.inFlight;
    }
    return start(id, slot, messages);
  };

  return {
    schedule(id, messages) {
      const slot = slotOf(id);
      cancelTimer(slot);
      slot.timer = timers.setTimeout(() => {
        delete slot.timer;
        void submit(id, messages);
      }, delayMs);
    },
    flush(id, messages) {
      cancelTimer(slotOf(id));
      return submit(id, messages);
    },
    cancel(id) {
      const slot = slots.get(id);
      if (!slot) return;
      cancelTimer(slot);
      delete slot.waiting;
    },
    dispose() {
      for (const slot of slots.values()) cancelTimer(slot);
    },
  };
}
