// What every slice of the store shares: the store's own set and get, the back end's calls with
// their time limits and logging, and the injected clock, ids and translator.
import type { StoreApi } from 'zustand/vanilla';

import type { Translate } from '../i18n';
import type { AppState, Backend, StoreDeps } from './store';
import type { Conversation } from './types';

// Timers injected for tests; the page's own otherwise.
export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const limits = { send: 10_000, state: 4_000 } as const;

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

// Rejects with "timeout: <name>" when the call takes longer than the limit.
export function withTimeout<T>(promise: Promise<T>, ms: number, name: string, timers: Timers): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const handle = timers.setTimeout(() => reject(new Error(`timeout: ${name}`)), ms);
    promise.then(
      (value) => {
        timers.clearTimeout(handle);
        resolve(value);
      },
      (err: unknown) => {
        timers.clearTimeout(handle);
        reject(err);
      },
    );
  });
}

export function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export interface Kit {
  set: StoreApi<AppState>['setState'];
  get: () => AppState;
  deps: StoreDeps;
  backend: Backend;
  t: Translate;
  now: () => number;
  newId: () => string;
  timers: Timers;
  log: (message: string, err?: unknown) => void;
  call<T>(method: string, args?: unknown[]): Promise<T>;
  timed<T>(method: string, args: unknown[], ms: number): Promise<T>;
  // Calls whose failure only needs logging: answers whether the call went through.
  tryCall(method: string, args?: unknown[]): Promise<boolean>;
  conversation(id: string | null): Conversation | undefined;
  // Replaces one conversation; the others keep their objects.
  updateConversation(id: string, update: (c: Conversation) => Conversation): void;
}

export function createKit(deps: StoreDeps, set: Kit['set'], get: Kit['get']): Kit {
  const { backend } = deps;
  const timers = deps.timers ?? defaultTimers;
  const log = deps.log ?? ((message: string, err?: unknown) => console.error(message, err));
  return {
    set,
    get,
    deps,
    backend,
    t: deps.t,
    now: deps.now ?? (() => Date.now()),
    newId: deps.newId ?? (() => crypto.randomUUID()),
    timers,
    log,
    call: <T>(method: string, args: unknown[] = []) => backend.call(method, args) as Promise<T>,
    timed: <T>(method: string, args: unknown[], ms: number) =>
      withTimeout(backend.call(method, args) as Promise<T>, ms, method, timers),
    async tryCall(method, args = []) {
      try {
        await backend.call(method, args);
        return true;
      } catch (err) {
        log(`${method} failed:`, err);
        return false;
      }
    },
    conversation: (id) => (id === null ? undefined : get().conversations.find((c) => c.id === id)),
    updateConversation(id, update) {
      set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? update(c) : c)) }));
    },
  };
}

// A record without one key; the same object when the key is absent.
export function without<V>(record: Record<string, V>, key: string): Record<string, V> {
  if (!(key in record)) return record;
  const next = { ...record };
  delete next[key];
  return next;
}
