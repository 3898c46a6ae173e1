// The only way the front end reaches the back end. In the desktop window calls go through the
// WebKit message handler and events arrive through window.__orvex.emit; in browser mode both go
// over the loopback HTTP bridge (POST /api/call, server-sent events on /api/events).
import { MalformedReplyError, decodeReply, pickToken } from './reply';

export type Transport = 'window' | 'http';
export type EventHandler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { orvex?: MessageHandler } };
    __orvex?: { emit(name: string, payload: unknown): void };
  }
}

function windowHandler(): MessageHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.orvex;
}

export function transport(): Transport {
  return windowHandler() ? 'window' : 'http';
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

let token: string | undefined;
function bridgeToken(): string {
  token ??= pickToken(window.location.search, sessionStore());
  return token;
}

// Calls a bound method with positional arguments. Rejects with the method's error text.
export async function call<T = unknown>(method: string, args: unknown[] = []): Promise<T> {
  const handler = windowHandler();
  if (handler) return decodeReply(await handler.postMessage({ method, args })) as T;

  const response = await fetch('/api/call', {
    method: 'POST',
    headers: { Authorization: `Bearer ${bridgeToken()}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ method, args }),
  });
  const text = await response.text();
  try {
    return decodeReply(text) as T;
  } catch (err) {
    // The bridge answers errors as JSON; anything else is a bare status from somewhere else.
    if (!response.ok && err instanceof MalformedReplyError) {
      throw new Error(`${method}: HTTP ${response.status}`);
    }
    throw err;
  }
}

const handlers = new Map<string, Set<EventHandler>>();
let events: EventSource | undefined;

function dispatch(name: string, payload: unknown): void {
  for (const handler of handlers.get(name) ?? []) {
    try {
      handler(payload);
    } catch (err) {
      // One failing handler must not keep the event from the others.
      console.error(`event ${name}:`, err);
    }
  }
}

function listenOverHttp(name: string): void {
  events ??= new EventSource(`/api/events?token=${encodeURIComponent(bridgeToken())}`);
  events.addEventListener(name, (event) => {
    let payload: unknown;
    try {
      payload = JSON.parse((event as MessageEvent<string>).data);
    } catch {
      console.error(`event ${name}: malformed data`);
      return;
    }
    dispatch(name, payload);
  });
}

// The desktop shell delivers events by calling this; installed at once so that an event sent
// before anyone subscribed is simply dropped instead of failing in the shell's script.
if (typeof window !== 'undefined') window.__orvex = { emit: dispatch };

// Subscribes to a named back-end event; returns the unsubscribe function.
export function on(name: string, handler: EventHandler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
    if (transport() === 'http') listenOverHttp(name);
  }
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}
