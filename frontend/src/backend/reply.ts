// The pure parts of the back-end adapter: reading a bridge reply and finding the browser-mode
// token. Kept apart from the transports so they can be tested without a window or a server.

import { errorMessage, pageT, readErrorParams, type ErrorParams, type Translate } from '../i18n';

export const tokenStorageKey = 'orvex:token';

// A reply in neither shape: the bridge did not write it.
export class MalformedReplyError extends Error {
  override name = 'MalformedReplyError';
}

// A bound method's failure. message is what the page shows: for a code we know, its text in the
// interface language; else the back end's own text, which text always keeps.
export class BackendError extends Error {
  override name = 'BackendError';
  readonly text: string;
  readonly code: string | undefined;
  readonly params: ErrorParams | undefined;

  constructor(text: string, code: string | undefined, params: ErrorParams | undefined, t: Translate) {
    super(errorMessage(t, code, params, text));
    this.text = text;
    this.code = code;
    this.params = params;
  }
}

// Either a bound method's result or its error, as both transports carry them: {"result": ...} or
// {"error": "text", "code": "...", "params": {...}} (code and params only for coded errors), as a
// JSON text or already decoded. t translates a coded error; by default into the language the
// page shows when the reply comes in.
export function decodeReply(reply: unknown, t: Translate = pageT): unknown {
  let value = reply;
  if (typeof reply === 'string') {
    try {
      value = JSON.parse(reply);
    } catch {
      throw new MalformedReplyError(`malformed reply: ${reply.slice(0, 200)}`);
    }
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new MalformedReplyError('malformed reply: not an object');
  }
  if ('error' in value) {
    const { error, code, params } = value as { error: unknown; code?: unknown; params?: unknown };
    const text = typeof error === 'string' ? error : JSON.stringify(error);
    throw new BackendError(text, typeof code === 'string' && code !== '' ? code : undefined, readErrorParams(params), t);
  }
  if (!('result' in value)) throw new MalformedReplyError('malformed reply: no result');
  return (value as { result: unknown }).result ?? null;
}

type TokenStore = Pick<Storage, 'getItem' | 'setItem'>;

// The token from the page address (?token=...), remembered in the session store so that a reload
// of a plain address still works; otherwise the remembered one; "" when there is none.
export function pickToken(search: string, store: TokenStore | null): string {
  const fromAddress = new URLSearchParams(search).get('token') ?? '';
  try {
    if (fromAddress !== '') {
      store?.setItem(tokenStorageKey, fromAddress);
      return fromAddress;
    }
    return store?.getItem(tokenStorageKey) ?? '';
  } catch {
    // Storage can be refused (private windows, sandboxed frames): the address still works.
    return fromAddress;
  }
}
