// The pure parts of the back-end adapter: reading a bridge reply and finding the browser-mode
// token. Kept apart from the transports so they can be tested without a window or a server.

export const tokenStorageKey = 'orvex:token';

// A reply in neither shape: the bridge did not write it.
export class MalformedReplyError extends Error {
  override name = 'MalformedReplyError';
}

// Either a bound method's result or its error text, as both transports carry them:
// {"result": ...} or {"error": "text"}, as a JSON text or already decoded.
export function decodeReply(reply: unknown): unknown {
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
    const text = (value as { error: unknown }).error;
    throw new Error(typeof text === 'string' ? text : JSON.stringify(text));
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
