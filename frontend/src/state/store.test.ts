import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createI18n, translatorFor } from '../i18n';
import { activeAsk, activeConfirm, activeRunning } from './selectors';
import { buildAskAnswer, createAppStore, sendFailureText, titleFromFirstMessage, type Backend } from './store';
import type { Message } from './types';

type Handler = (...args: unknown[]) => unknown;

// A back end answering from a table of handlers and recording every call in order.
function fakeBackend(handlers: Record<string, Handler> = {}) {
  const calls: [string, unknown[]][] = [];
  const backend: Backend = {
    call(method, args = []) {
      calls.push([method, args]);
      const handler = handlers[method];
      try {
        return Promise.resolve(handler ? handler(...args) : null);
      } catch (err) {
        return Promise.reject(err);
      }
    },
  };
  const named = (method: string) => calls.filter(([m]) => m === method).map(([, a]) => a);
  return { backend, calls, named, handlers };
}

// A promise the test settles by hand.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const t = (key: string): string => `<${key}>`;

function makeStore(handlers: Record<string, Handler> = {}) {
  const fake = fakeBackend(handlers);
  let ids = 0;
  const log = vi.fn();
  const store = createAppStore({ backend: fake.backend, t, now: () => 1_000, newId: () => `id-${++ids}`, log });
  return { ...fake, store, log, s: () => store.getState() };
}

const snapshot = (over: Record<string, unknown> = {}) => ({
  needs_bootstrap: false,
  projects: [{ id: 'default', name: 'Default', created_at: 0, updated_at: 0 }],
  active_project_id: 'default',
  chats: [
    { id: 'old', title: 'Old', project_id: 'default', created_at: 10 },
    { id: 'new', title: 'New', project_id: 'p2', model: 'a:b', created_at: 20 },
  ],
  current_model: 'x:y',
  ...over,
});

// A store with one active, loaded, empty conversation "c1".
async function readyStore(handlers: Record<string, Handler> = {}) {
  const ctx = makeStore({
    GetBootstrapSnapshot: () => snapshot({ chats: [{ id: 'c1', title: 'Чат', project_id: 'default', created_at: 1 }] }),
    GetConfig: () => ({}),
    GetConversationState: () => '[]',
    SendMessage: () => 'run-1',
    ...handlers,
  });
  await ctx.store.getState().start();
  ctx.calls.length = 0;
  return ctx;
}

type Ctx = Awaited<ReturnType<typeof readyStore>>;

const messagesOf = (ctx: { s: Ctx['s'] }, id = 'c1'): Message[] => ctx.s().conversations.find((c) => c.id === id)?.messages ?? [];
const textsOf = (ctx: { s: Ctx['s'] }, id = 'c1'): string[] => messagesOf(ctx, id).map((m) => m.text);

// GetConversationState's object.
const state = (messages: Message[], over: Record<string, unknown> = {}) => ({
  messages,
  running: false,
  messageId: '',
  seq: 0,
  confirm: null,
  ask: null,
  ...over,
});

const userRecord = (id: string, text: string): Message => ({ id, role: 'user', text, createdAt: 1, blocks: [{ kind: 'text', content: text }] });
const runRecord = (id: string, text = ''): Message => ({
  id,
  role: 'assistant',
  text,
  streaming: true,
  createdAt: 2,
  blocks: text === '' ? [] : [{ kind: 'text', content: text }],
  toolCalls: [],
});

// A run event of "run-1" in conversation c1 as the back end sends it.
const ev = (seq: number, extra: Record<string, unknown> = {}) => ({ conversationId: 'c1', messageId: 'run-1', seq, at: 1_000 + seq, ...extra });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('hydrates newest first, switches to the active conversation and loads its messages', async () => {
    const saved: Message[] = [{ id: 'm', role: 'assistant', text: 'half', streaming: true, createdAt: 1 }];
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot({ active_chat_id: 'old' }),
      GetConfig: () => ({ debug: true, locale: 'en' }),
      GetModel: () => 'p:m',
      GetConversationState: () => JSON.stringify(saved),
    });
    await ctx.s().start();
    const s = ctx.s();
    expect(s.phase).toBe('ready');
    expect(s.conversations.map((c) => [c.id, c.createdAt, c.projectId, c.model])).toEqual([
      ['new', 20, 'p2', 'a:b'],
      ['old', 10, 'default', ''],
    ]);
    expect(s.activeConversationId).toBe('old');
    expect(s.currentModel).toBe('p:m');
    expect([s.devTools, s.locale]).toEqual([true, 'en']);
    expect(ctx.calls.slice(2).map(([m, a]) => [m, ...a])).toEqual([
      ['SwitchConversation', 'old'],
      ['GetModel'],
      ['GetConversationState', 'old'],
    ]);
    // Stored mid-run by an older back end, with no run to finish it: no caret forever.
    expect(messagesOf(ctx, 'old')[0]?.streaming).toBe(false);
    expect(activeRunning(s)).toBe(false);
  });

  it('a state read in the middle of a run shows it as it stands, with its dialog, and the run streams on', async () => {
    const run: Message = {
      ...runRecord('run-1', 'Пол'),
      blocks: [
        { kind: 'reasoning', content: 'думаю', startedAt: 1_000, duration: 1 },
        { kind: 'text', content: 'Пол' },
        { kind: 'reasoning', content: 'ещё', startedAt: 2_000 },
      ],
    };
    const confirm = { id: 'k1', name: 'exec', formatted: 'exec ls', conversationId: 'c1', messageId: 'run-1', seq: 5, callId: 'call_1' };
    const ctx = await readyStore({
      GetConversationState: () => state([userRecord('u1', 'вопрос'), run], { running: true, messageId: 'run-1', seq: 5, confirm }),
    });
    expect(activeRunning(ctx.s())).toBe(true);
    expect(messagesOf(ctx)[1]).toBe(run);
    expect(activeConfirm(ctx.s())).toMatchObject({ id: 'k1', messageId: 'run-1', name: 'exec' });

    // The back end's time closes the open reasoning: 6006 - 2000 ms gives 4 s, as in its copy.
    ctx.s().handleEvent('chat:token', ev(6, { token: 'овина', at: 6_006 }));
    ctx.s().handleEvent('chat:tool-call', ev(7, { id: 'tc-1', callId: 'call_1', name: 'exec', formatted: 'exec ls', status: 'running' }));
    ctx.s().handleEvent('chat:tool-result', ev(8, { id: 'tc-1', callId: 'call_1', name: 'exec', content: 'a b', isError: false }));
    expect(messagesOf(ctx)[1]?.blocks?.[2]).toEqual({ kind: 'reasoning', content: 'ещё', startedAt: 2_000, duration: 4 });
    expect(messagesOf(ctx)[1]?.toolCalls?.map((c) => [c.id, c.status, c.result])).toEqual([['tc-1', 'done', 'a b']]);
    ctx.s().handleEvent('chat:done', ev(9, { content: 'Половина' }));
    const done = messagesOf(ctx)[1];
    expect([done?.text, done?.streaming]).toEqual(['Половина', false]);
    expect(activeRunning(ctx.s())).toBe(false);
    expect(activeConfirm(ctx.s())).toBeNull();
    expect(ctx.named('GetConversationState')).toEqual([]);
  });

  it('without an active id takes the first conversation; an empty model keeps the snapshot one', async () => {
    const ctx = makeStore({ GetBootstrapSnapshot: () => snapshot(), GetConfig: () => ({}), GetModel: () => '' });
    await ctx.s().start();
    expect(ctx.s().activeConversationId).toBe('new');
    expect(ctx.s().currentModel).toBe('x:y');
  });

  it('first-run needed: shows the first-run screen and switches nothing', async () => {
    const ctx = makeStore({ GetBootstrapSnapshot: () => snapshot({ needs_bootstrap: true, chats: null }), GetConfig: () => ({}) });
    await ctx.s().start();
    expect(ctx.s().phase).toBe('bootstrap');
    expect(ctx.named('SwitchConversation')).toEqual([]);
  });

  it('a failure shows the error screen and a retry can succeed', async () => {
    let fail = true;
    const ctx = makeStore({
      GetBootstrapSnapshot: () => {
        if (fail) throw new Error('app is not initialized yet');
        return snapshot();
      },
      GetConfig: () => ({}),
    });
    await ctx.s().start();
    expect(ctx.s().phase).toBe('error');
    fail = false;
    await ctx.s().start();
    expect(ctx.s().phase).toBe('ready');
  });

  it('an unreadable conversation state is logged and gives no messages', async () => {
    const ctx = makeStore({ GetBootstrapSnapshot: () => snapshot(), GetConfig: () => ({}), GetConversationState: () => '{oops' });
    await ctx.s().start();
    expect(ctx.s().phase).toBe('ready');
    expect(messagesOf(ctx, 'new')).toEqual([]);
    expect(ctx.log).toHaveBeenCalled();
  });
});

describe('sending', () => {
  it('with no open conversation creates one and sends to it by id; the transcript is only what the back end sends', async () => {
    const ctx = makeStore({ CreateConversation: () => 'fresh', SendMessage: () => 'run-1' });
    expect(await ctx.s().sendMessage('hello there')).toBe(true);
    expect(ctx.calls.map(([m, a]) => [m, ...a])).toEqual([
      ['CreateConversation'],
      ['RenameConversation', 'fresh', '<chat.numbered>'],
      ['SendMessage', 'hello there', 'fresh'],
      ['RenameConversation', 'fresh', 'hello there'],
    ]);
    const s = ctx.s();
    expect(s.activeConversationId).toBe('fresh');
    expect(s.conversations[0]?.title).toBe('hello there');
    // Nothing of its own: the records arrive as events.
    expect(messagesOf(ctx, 'fresh')).toEqual([]);
    expect(activeRunning(s)).toBe(true);

    const on = (seq: number, name: string, extra: Record<string, unknown>) =>
      ctx.s().handleEvent(name, { conversationId: 'fresh', messageId: 'run-1', seq, at: 1_000, ...extra });
    on(1, 'chat:message', { message: userRecord('u1', 'hello there') });
    on(2, 'chat:message', { message: runRecord('run-1') });
    on(3, 'chat:token', { token: 'Hi' });
    on(4, 'chat:done', { content: 'Hi' });
    expect(messagesOf(ctx, 'fresh').map((m) => [m.id, m.role, m.text, m.streaming])).toEqual([
      ['u1', 'user', 'hello there', undefined],
      ['run-1', 'assistant', 'Hi', false],
    ]);
    expect(activeRunning(ctx.s())).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    // The page neither saves the transcript nor asks whether something runs.
    expect(ctx.calls.map(([m]) => m).filter((m) => ['SaveConversationState', 'IsRunning', 'SwitchConversation'].includes(m))).toEqual([]);
  });

  it.each([
    ['ru', ['Чат 1', 'Чат 2']],
    ['en', ['Chat 1', 'Chat 2']],
  ] as const)('new conversations are numbered in the interface language: %s', async (language, titles) => {
    let n = 0;
    const fake = fakeBackend({ CreateConversation: () => `c${++n}` });
    const store = createAppStore({ backend: fake.backend, t: translatorFor(createI18n(language, false)), log: () => {} });
    await store.getState().createConversation();
    await store.getState().createConversation();
    expect(store.getState().conversations.map((c) => c.title).reverse()).toEqual(titles);
    expect(fake.named('RenameConversation')).toEqual([
      ['c1', titles[0]],
      ['c2', titles[1]],
    ]);
  });

  it('the first message names the conversation with its first 50 characters; later ones do not', async () => {
    const ctx = await readyStore();
    const text = 'абв'.repeat(40);
    await ctx.s().sendMessage(text);
    ctx.s().handleEvent('chat:message', ev(1, { message: userRecord('u1', text) }));
    await ctx.s().sendMessage('second');
    expect(ctx.named('RenameConversation')).toEqual([['c1', text.slice(0, 50)]]);
    expect(ctx.s().conversations[0]?.title).toBe(text.slice(0, 50));
    expect(ctx.named('SendMessage')).toEqual([
      [text, 'c1'],
      ['second', 'c1'],
    ]);
    expect(ctx.named('SwitchConversation')).toEqual([]);
  });

  it('a failed send becomes a finished notice with the error text, answers false and nothing runs', async () => {
    const ctx = await readyStore({
      SendMessage: () => {
        throw new Error('agent is already running');
      },
    });
    expect(await ctx.s().sendMessage('hi')).toBe(false);
    expect(messagesOf(ctx).map((m) => [m.role, m.text, m.streaming])).toEqual([['assistant', 'agent is already running', false]]);
    expect(activeRunning(ctx.s())).toBe(false);
    expect(ctx.named('RenameConversation')).toEqual([]);
  });

  it('a send that never answers times out after 10 seconds', async () => {
    const ctx = await readyStore({ SendMessage: () => new Promise(() => {}) });
    const sending = ctx.s().sendMessage('hi');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(messagesOf(ctx)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await sending).toBe(false);
    expect(messagesOf(ctx)[0]?.text).toBe('timeout: SendMessage');
  });

  it.each([
    ['the answer comes before the run\'s events', false],
    ['the run ends before the answer comes', true],
  ])('the run counts from the answer to its end: %s', async (_name, endFirst) => {
    const answer = deferred<string>();
    const ctx = await readyStore({ SendMessage: () => answer.promise });
    const run = [
      ['chat:message', ev(1, { message: userRecord('u1', 'q') })],
      ['chat:message', ev(2, { message: runRecord('run-1') })],
      ['chat:token', ev(3, { token: 'Готово' })],
      ['chat:done', ev(4, { content: '' })],
    ] as const;
    const sending = ctx.s().sendMessage('q');
    await vi.advanceTimersByTimeAsync(0);
    if (endFirst) for (const [name, payload] of run) ctx.s().handleEvent(name, payload);
    answer.resolve('run-1');
    await sending;
    if (!endFirst) {
      expect(activeRunning(ctx.s())).toBe(true);
      for (const [name, payload] of run) ctx.s().handleEvent(name, payload);
    }
    expect(activeRunning(ctx.s())).toBe(false);
    expect(textsOf(ctx)).toEqual(['q', 'Готово']);
  });

  it.each([
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [{ code: 5 }, '{"code":5}'],
    [{}, 'Ошибка отправки'],
    ['', 'Ошибка отправки'],
    [new Error(''), 'Ошибка отправки'],
    [undefined, 'Ошибка отправки'],
  ])('failure text of %j', (err, text) => {
    expect(sendFailureText(err)).toBe(text);
  });

  it.each([
    ['x'.repeat(120), 'x'.repeat(50)],
    ['short', 'short'],
    ['   ', 'Новый чат'],
    ['😀'.repeat(60), '😀'.repeat(50)],
  ])('title from %s', (text, title) => {
    expect(titleFromFirstMessage(text)).toBe(title);
  });
});

describe('the order of events', () => {
  // The page has the state at seq 5 ("Hel" so far); a read after that gives seq 9 and the text the
  // back end holds then.
  const first = state([userRecord('u1', 'q'), runRecord('run-1', 'Hel')], { running: true, messageId: 'run-1', seq: 5 });
  const later = state([userRecord('u1', 'q'), runRecord('run-1', 'Hello, world')], { running: true, messageId: 'run-1', seq: 9 });

  it.each<[string, Record<string, unknown>[], string, number]>([
    ['the next event is applied', [ev(6, { token: 'lo' })], 'Hello', 0],
    ['events in order, one after another', [ev(6, { token: 'lo' }), ev(7, { token: ', ' }), ev(8, { token: 'world' })], 'Hello, world', 0],
    ['an event the state already holds is skipped', [ev(5, { token: 'l' }), ev(3, { token: 'H' }), ev(6, { token: 'lo' })], 'Hello', 0],
    ['a merged event that follows on is applied whole', [ev(8, { token: 'lo, w', firstSeq: 6 })], 'Hello, w', 0],
    ['a merged event partly held already: the state is read again', [ev(7, { token: 'llo', firstSeq: 4 })], 'Hello, world', 1],
    ['a hole: the state is read again', [ev(7, { token: ', ' })], 'Hello, world', 1],
    ['a merged event after a hole: the state is read again', [ev(9, { token: 'world', firstSeq: 8 })], 'Hello, world', 1],
    [
      'after the read, events it holds are skipped and the next applies',
      [ev(7, { token: 'x' }), ev(8, { token: 'y' }), ev(10, { token: '!' })],
      'Hello, world!',
      1,
    ],
  ])('%s', async (_name, tokens, text, reads) => {
    const states = [first, later];
    const ctx = await readyStore({ GetConversationState: () => states.shift() ?? later });
    for (const payload of tokens) {
      ctx.s().handleEvent('chat:token', payload);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(messagesOf(ctx)[1]?.text).toBe(text);
    expect(ctx.named('GetConversationState')).toHaveLength(reads);
  });

  it('events of a conversation being read wait, and those the state does not hold follow it', async () => {
    const read = deferred<unknown>();
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot({ chats: [{ id: 'c1', title: 'Чат', project_id: 'default', created_at: 1 }] }),
      GetConfig: () => ({}),
      GetConversationState: () => read.promise,
    });
    const starting = ctx.s().start();
    await vi.advanceTimersByTimeAsync(0);
    for (const [seq, token] of [[4, 'x'], [5, 'y'], [6, 'lo'], [7, '!']] as const) ctx.s().handleEvent('chat:token', ev(seq, { token }));
    ctx.s().handleEvent('chat:message', ev(8, { message: userRecord('u2', 'дальше') }));
    expect(messagesOf(ctx)).toEqual([]);
    read.resolve(first);
    await starting;
    expect(textsOf(ctx)).toEqual(['q', 'Hello!', 'дальше']);
    expect(ctx.named('GetConversationState')).toHaveLength(1);
  });

  it('events of conversations the page has not opened are dropped; opening one reads its state', async () => {
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot({ active_chat_id: 'old' }),
      GetConfig: () => ({}),
      GetConversationState: (id) => (id === 'new' ? state([userRecord('u9', 'там')], { seq: 30 }) : '[]'),
    });
    await ctx.s().start();
    ctx.calls.length = 0;
    ctx.s().handleEvent('chat:message', { conversationId: 'new', messageId: 'r', seq: 12, message: userRecord('u8', 'потеряно') });
    ctx.s().handleEvent('chat:confirm', { conversationId: 'new', messageId: 'r', seq: 13, id: 'k', name: 'exec', formatted: 'x' });
    expect(messagesOf(ctx, 'new')).toEqual([]);
    expect(ctx.s().confirms).toEqual({});
    expect(ctx.named('GetConversationState')).toEqual([]);
    await ctx.s().switchConversation('new');
    expect(textsOf(ctx, 'new')).toEqual(['там']);
    // What follows the state applies; what it holds does not.
    ctx.s().handleEvent('chat:message', { conversationId: 'new', messageId: 'r', seq: 30, message: userRecord('u8', 'старое') });
    ctx.s().handleEvent('chat:message', { conversationId: 'new', messageId: 'r', seq: 31, message: userRecord('u10', 'новое') });
    expect(textsOf(ctx, 'new')).toEqual(['там', 'новое']);
  });

  it('a title is taken even from a conversation not opened, and in any order', async () => {
    const ctx = await readyStore({
      GetConversationState: () => state([], { seq: 9 }),
    });
    ctx.s().handleEvent('chat:title', { conversationId: 'c1', messageId: '', seq: 4, title: 'Отчёт' });
    expect(ctx.s().conversations[0]?.title).toBe('Отчёт');
    expect(ctx.named('RenameConversation')).toEqual([['c1', 'Отчёт']]);
    expect(ctx.named('GetConversationState')).toEqual([]);
  });

  describe('a resync', () => {
    const chats = [
      { id: 'c1', title: 'A', project_id: 'default', created_at: 3 },
      { id: 'c2', title: 'B', project_id: 'default', created_at: 2 },
      { id: 'c3', title: 'C', project_id: 'default', created_at: 1 },
    ];
    // c1 is open, c2 was opened earlier, c3 never.
    async function threeChats() {
      const ctx = makeStore({
        GetBootstrapSnapshot: () => snapshot({ chats, active_chat_id: 'c2' }),
        GetConfig: () => ({}),
        GetConversationState: (id) => state([userRecord(`u-${String(id)}`, `текст ${String(id)}`)], { seq: 1 }),
      });
      await ctx.s().start();
      await ctx.s().switchConversation('c1');
      ctx.calls.length = 0;
      return ctx;
    }

    it.each<[string, unknown, string[]]>([
      ['naming one conversation reads that one', { conversationIds: ['c2'] }, ['c2']],
      ['naming none reads every conversation the page has', { conversationIds: [] }, ['c1', 'c2']],
      ['with no list at all, the same', {}, ['c1', 'c2']],
      ['a conversation not opened is left to its opening', { conversationIds: ['c3', 'gone'] }, []],
    ])('%s', async (_name, payload, read) => {
      const ctx = await threeChats();
      ctx.s().handleEvent('chat:resync', payload);
      await vi.advanceTimersByTimeAsync(0);
      expect(ctx.named('GetConversationState').map(([id]) => id)).toEqual(read);
    });

    it('during a read: the state is read once more after it, since the first may predate the loss', async () => {
      const ctx = await threeChats();
      const reads: ReturnType<typeof deferred<unknown>>[] = [];
      ctx.handlers['GetConversationState'] = () => {
        const d = deferred<unknown>();
        reads.push(d);
        return d.promise;
      };
      ctx.s().handleEvent('chat:resync', { conversationIds: ['c1'] });
      ctx.s().handleEvent('chat:token', ev(2, { token: '?' }));
      ctx.s().handleEvent('chat:resync', { conversationIds: ['c1'] });
      await vi.advanceTimersByTimeAsync(0);
      expect(reads).toHaveLength(1);
      reads[0]!.resolve(state([userRecord('u1', 'старое')], { seq: 1 }));
      await vi.advanceTimersByTimeAsync(0);
      expect(reads).toHaveLength(2);
      reads[1]!.resolve(state([userRecord('u1', 'новое')], { seq: 5 }));
      await vi.advanceTimersByTimeAsync(0);
      expect(textsOf(ctx)).toEqual(['новое']);
      // The held event is older than the second state: it is not applied on top.
      ctx.s().handleEvent('chat:message', ev(6, { message: userRecord('u2', 'следом') }));
      expect(textsOf(ctx)).toEqual(['новое', 'следом']);
    });
  });

  it('a failed read leaves the copy as it was, and the next event tries again', async () => {
    const answers: (() => unknown)[] = [
      () => state([userRecord('u1', 'было')], { seq: 1 }),
      () => {
        throw new Error('busy');
      },
      () => state([userRecord('u1', 'было'), userRecord('u2', 'стало')], { seq: 4 }),
    ];
    const ctx = await readyStore({ GetConversationState: () => answers.shift()?.() });
    ctx.s().handleEvent('chat:resync', { conversationIds: ['c1'] });
    await vi.advanceTimersByTimeAsync(0);
    expect(textsOf(ctx)).toEqual(['было']);
    expect(ctx.log).toHaveBeenCalled();
    // Next in number, but events may have been lost before it: the state is read instead.
    ctx.s().handleEvent('chat:message', ev(2, { message: userRecord('u3', 'следом') }));
    await vi.advanceTimersByTimeAsync(0);
    expect(textsOf(ctx)).toEqual(['было', 'стало']);
    expect(ctx.named('GetConversationState')).toHaveLength(2);
  });
});

describe('dialogs', () => {
  // c1 is open; c2 was opened before and has a run of its own.
  async function twoChats() {
    const ctx = makeStore({
      GetBootstrapSnapshot: () =>
        snapshot({
          chats: [
            { id: 'c1', title: 'A', project_id: 'default', created_at: 2 },
            { id: 'c2', title: 'B', project_id: 'default', created_at: 1 },
          ],
          active_chat_id: 'c2',
        }),
      GetConfig: () => ({}),
      GetConversationState: () => state([], { seq: 0 }),
    });
    await ctx.s().start();
    await ctx.s().switchConversation('c1');
    ctx.calls.length = 0;
    return ctx;
  }
  const confirmIn = (conversationId: string, id: string, seq: number) => ({
    conversationId,
    messageId: `run-${conversationId}`,
    seq,
    at: 1,
    id,
    callId: `call-${id}`,
    name: 'exec',
    formatted: `exec ${id}`,
  });
  const askIn = (conversationId: string, id: string, seq: number) => ({
    conversationId,
    messageId: `run-${conversationId}`,
    seq,
    at: 1,
    id,
    callId: `call-${id}`,
    questions: [{ text: `Вопрос ${id}?` }],
  });

  it('are kept per conversation; the open one\'s are shown and answered by their ids', async () => {
    const ctx = await twoChats();
    ctx.s().handleEvent('chat:confirm', confirmIn('c2', 'k2', 1));
    ctx.s().handleEvent('chat:ask', askIn('c2', 'a2', 2));
    expect([activeConfirm(ctx.s()), activeAsk(ctx.s())]).toEqual([null, null]);
    ctx.s().handleEvent('chat:confirm', confirmIn('c1', 'k1', 1));
    expect(activeConfirm(ctx.s())).toMatchObject({ id: 'k1', messageId: 'run-c1' });
    await ctx.s().confirm(true);

    await ctx.s().switchConversation('c2');
    expect(activeConfirm(ctx.s())?.id).toBe('k2');
    expect(activeAsk(ctx.s())).toMatchObject({ id: 'a2', messageId: 'run-c2', questions: [{ text: 'Вопрос a2?' }] });
    await ctx.s().confirm(false);
    await ctx.s().answerQuestion('вот');
    expect(ctx.named('ConfirmResponse')).toEqual([
      [true, '', 'k1'],
      [false, '', 'k2'],
    ]);
    expect(ctx.named('AskResponse')).toEqual([[JSON.stringify({ answers: [{ text: 'вот' }] }), 'a2']]);
    // The typed answer joins the transcript when the back end sends it, not before.
    expect(messagesOf(ctx, 'c2')).toEqual([]);
    expect(ctx.s().confirms).toEqual({});
    expect(ctx.s().asks).toEqual({});
  });

  it('the end of a run takes its dialogs away, and only its own', async () => {
    const ctx = await twoChats();
    ctx.s().handleEvent('chat:confirm', confirmIn('c1', 'k1', 1));
    ctx.s().handleEvent('chat:ask', askIn('c2', 'a2', 1));
    ctx.s().handleEvent('chat:done', { conversationId: 'c1', messageId: 'run-old', seq: 2, content: '' });
    expect(ctx.s().confirms['c1']?.id).toBe('k1');
    ctx.s().handleEvent('chat:error', { conversationId: 'c1', messageId: 'run-c1', seq: 3, error: 'x' });
    expect(ctx.s().confirms).toEqual({});
    expect(ctx.s().asks['c2']?.id).toBe('a2');
  });

  it('stopping stops the open conversation\'s run by its id and drops its dialogs only', async () => {
    const ctx = await twoChats();
    ctx.s().handleEvent('chat:ask', askIn('c1', 'a1', 1));
    ctx.s().handleEvent('chat:ask', askIn('c2', 'a2', 1));
    await ctx.s().stopAgent();
    expect(ctx.named('StopAgent')).toEqual([['c1']]);
    expect(Object.keys(ctx.s().asks)).toEqual(['c2']);
  });

  it('shows every request, even one the user approved before, and answers each by its id', async () => {
    const ctx = await readyStore();
    await ctx.s().sendMessage('q');
    const ls = { ...confirmIn('c1', 'k1', 1), offers: { remember: true } };
    ctx.s().handleEvent('chat:confirm', ls);
    expect(activeConfirm(ctx.s())).toMatchObject({ messageId: 'run-c1', id: 'k1', offers: { folder: '', host: '', remember: true } });
    await ctx.s().confirm(true, 'remember');
    expect(activeConfirm(ctx.s())).toBeNull();
    // What "don't ask again" covers is the back end's: if it asks again, the page asks the user.
    ctx.s().handleEvent('chat:confirm', { ...ls, seq: 2, id: 'k2' });
    expect(activeConfirm(ctx.s())?.id).toBe('k2');
    await ctx.s().confirm(false, 'remember');
    expect(ctx.named('ConfirmResponse')).toEqual([
      [true, 'remember', 'k1'],
      [false, '', 'k2'],
    ]);
  });

  it.each([
    ['an offered grant', { folder: '/srv/data' }, true, 'folder', [true, 'folder', 'k1']],
    ['a grant not offered', { folder: '/srv/data' }, true, 'host', [true, '', 'k1']],
    ['no grant', { host: 'example.com' }, true, '', [true, '', 'k1']],
    ['a denial with a grant', { host: 'example.com' }, false, 'host', [false, '', 'k1']],
  ] as const)('confirm with %s', async (_name, offers, allow, grant, sent) => {
    const ctx = await readyStore();
    ctx.s().handleEvent('chat:confirm', { id: 'k1', name: 'fetch', formatted: 'fetch x', offers });
    await ctx.s().confirm(allow, grant);
    expect(ctx.named('ConfirmResponse')).toEqual([sent]);
    // A second answer (a double click) has no request left to answer.
    await ctx.s().confirm(true);
    expect(ctx.named('ConfirmResponse')).toEqual([sent]);
  });

  const questions = [{ text: 'A', options: ['x', 'y'] }, { text: 'B', options: ['z'] }];
  it.each([
    ['typed only', undefined, 'free', { answers: [{ text: 'free' }] }],
    ['selections and text', [['x'], []], 'note', { answers: [{ selected: ['x'], text: 'note' }, {}] }],
    ['selections only', [['x', 'y'], ['z']], '', { answers: [{ selected: ['x', 'y'] }, { selected: ['z'] }] }],
  ])('answer of %s', (_name, selections, typed, expected) => {
    expect(buildAskAnswer(questions, typed, selections)).toEqual(expected);
  });

  it('skipping sends "skipped" to the question; a question of an older back end is answered without an id', async () => {
    const ctx = await readyStore();
    ctx.s().handleEvent('chat:ask', askIn('c1', 'a1', 1));
    await ctx.s().skipQuestion();
    ctx.s().handleEvent('chat:ask', { questions });
    await ctx.s().answerQuestion('because');
    expect(ctx.named('AskResponse')).toEqual([['{"skipped":true}', 'a1'], [JSON.stringify({ answers: [{ text: 'because' }] })]]);
    expect(messagesOf(ctx)).toEqual([]);
    expect(activeAsk(ctx.s())).toBeNull();
  });
});

describe('run events', () => {
  it('a late end of a stopped run leaves the newer run and its dialog alone', async () => {
    const ids = ['run-1', 'run-2'];
    const ctx = await readyStore({ SendMessage: () => ids.shift() });
    await ctx.s().sendMessage('first');
    ctx.s().handleEvent('chat:message', ev(1, { message: runRecord('run-1') }));
    await ctx.s().stopAgent();
    await ctx.s().sendMessage('second');
    ctx.s().handleEvent('chat:message', ev(2, { messageId: 'run-2', message: runRecord('run-2') }));
    ctx.s().handleEvent('chat:confirm', ev(3, { messageId: 'run-2', id: 'k1', name: 'shell', formatted: 'rm x' }));
    ctx.s().handleEvent('chat:done', ev(4, { messageId: 'run-1', content: '' }));
    expect(activeRunning(ctx.s())).toBe(true);
    expect(activeConfirm(ctx.s())).toMatchObject({ messageId: 'run-2', name: 'shell', formatted: 'rm x' });
    ctx.s().handleEvent('chat:done', ev(5, { messageId: 'run-2', content: '' }));
    expect(activeRunning(ctx.s())).toBe(false);
    expect(activeConfirm(ctx.s())).toBeNull();
  });

  it('usage adds to the session total; title and debug events reach their conversation', async () => {
    const ctx = await readyStore();
    await ctx.s().sendMessage('a');
    ctx.s().handleEvent('chat:message', ev(1, { message: userRecord('u1', 'a') }));
    ctx.s().handleEvent('chat:message', ev(2, { message: runRecord('run-1') }));
    ctx.s().handleEvent('chat:usage', ev(3, { totalTokens: 100, promptTokens: 80, completionTokens: 20 }));
    ctx.s().handleEvent('chat:usage', ev(4, { totalTokens: 50, promptTokens: 40, completionTokens: 10 }));
    ctx.s().handleEvent('chat:done', ev(5, { content: '' }));
    ctx.s().handleEvent('chat:debug', ev(6, { messages: 2, tokens: 10, blocks: 1, workMem: 'wm' }));
    ctx.s().handleEvent('chat:title', ev(7, { messageId: 'run-1', chatId: 'c1', title: 'Named' }));
    expect(ctx.s().sessionTokens).toBe(150);
    expect(messagesOf(ctx)[1]?.usage?.totalTokens).toBe(50);
    expect(ctx.s().conversations[0]?.title).toBe('Named');
    expect(ctx.named('RenameConversation').at(-1)).toEqual(['c1', 'Named']);
    expect(messagesOf(ctx)[2]).toMatchObject({ role: 'debug', text: '<chat.debugContext>\n\nwm', createdAt: 1_006 });
  });

  it('payloads of an older back end, naming no conversation, reach the conversation holding their message', async () => {
    const ctx = await readyStore({ GetConversationState: () => JSON.stringify([userRecord('u1', 'q'), { ...runRecord('m1'), streaming: false }]) });
    ctx.s().handleEvent('chat:message', ev(1, { message: runRecord('run-1') }));
    ctx.s().handleEvent('chat:token', { messageId: 'run-1', token: 'a' });
    ctx.s().handleEvent('chat:token', { messageId: 'nobody', token: 'b' });
    ctx.s().handleEvent('chat:title', { chatId: 'c1', title: 'Старый' });
    expect(textsOf(ctx)).toEqual(['q', '', 'a']);
    expect(ctx.s().conversations[0]?.title).toBe('Старый');
  });
});

describe('conversations and projects', () => {
  it('switching stops the open conversation\'s run, loads the target once and keeps both copies', async () => {
    const ctx = await readyStore({ GetConversationState: (id) => (id === 'c2' ? state([userRecord('u2', 'там')], { seq: 3 }) : '[]') });
    ctx.store.setState((s) => ({
      conversations: [...s.conversations, { id: 'c2', title: 'B', messages: [], createdAt: 0, projectId: 'default', model: '' }],
    }));
    await ctx.s().sendMessage('q');
    ctx.calls.length = 0;
    await ctx.s().switchConversation('c2');
    expect(ctx.calls.map(([m, ...a]) => [m, ...a.flat()])).toEqual([
      ['StopAgent', 'c1'],
      ['SwitchConversation', 'c2'],
      ['GetModel'],
      ['GetConversationState', 'c2'],
    ]);
    expect(ctx.s().activeConversationId).toBe('c2');
    expect(activeRunning(ctx.s())).toBe(false);
    ctx.calls.length = 0;
    await ctx.s().switchConversation('c1');
    expect(ctx.named('GetConversationState')).toEqual([]);
    expect(textsOf(ctx, 'c2')).toEqual(['там']);
  });

  it('deleting the active conversation activates the first remaining one and forgets the deleted one', async () => {
    const ctx = await readyStore({ CreateConversation: () => 'c2', SendMessage: () => 'run-9' });
    await ctx.s().createConversation();
    await ctx.s().sendMessage('soon deleted');
    ctx.s().handleEvent('chat:ask', { conversationId: 'c2', messageId: 'run-9', seq: 1, id: 'a', questions: [{ text: '?' }] });
    ctx.calls.length = 0;
    expect(ctx.s().activeConversationId).toBe('c2');
    await ctx.s().deleteConversation('c2');
    expect(ctx.s().conversations.map((c) => c.id)).toEqual(['c1']);
    expect(ctx.s().activeConversationId).toBe('c1');
    expect([ctx.s().runs, ctx.s().asks]).toEqual([{}, {}]);
    expect(ctx.named('SwitchConversation')).toEqual([['c1']]);
    // A late event of the deleted conversation brings nothing back.
    ctx.s().handleEvent('chat:message', { conversationId: 'c2', messageId: 'run-9', seq: 2, message: userRecord('u', 'x') });
    expect(ctx.s().conversations.map((c) => c.id)).toEqual(['c1']);
  });

  it('deleting a project drops its conversations and falls back to "default" when it was active', async () => {
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot({ active_project_id: 'p2', active_chat_id: 'new' }),
      GetConfig: () => ({}),
      ListProjects: () => [{ id: 'default', name: 'Default', created_at: 0, updated_at: 0 }],
    });
    await ctx.s().start();
    await ctx.s().deleteProject('p2');
    const s = ctx.s();
    expect(s.conversations.map((c) => c.id)).toEqual(['old']);
    expect(s.activeConversationId).toBeNull();
    expect(s.activeProjectId).toBe('default');
    expect(s.projects.map((p) => p.id)).toEqual(['default']);
  });

  it('creating in another project switches to it first', async () => {
    const ctx = await readyStore({ CreateConversation: () => 'n1' });
    await ctx.s().createConversation('p9');
    expect(ctx.calls.map(([m, ...a]) => [m, ...a.flat()])).toEqual([
      ['SwitchProject', 'p9'],
      ['CreateConversation'],
      ['RenameConversation', 'n1', '<chat.numbered>'],
    ]);
    expect(ctx.s().conversations[0]).toMatchObject({ id: 'n1', projectId: 'p9' });
  });
});

describe('page settings', () => {
  it.each([
    [null, true],
    ['true', true],
    ['false', false],
  ])('side panel with stored %j starts open=%s and is remembered', (stored, open) => {
    const data = new Map<string, string>();
    if (stored !== null) data.set('orvex:leftPanelOpen', stored);
    const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    const store = createAppStore({ backend: fakeBackend().backend, t, storage });
    expect(store.getState().sidePanelOpen).toBe(open);
    store.getState().setSidePanelOpen(!open);
    expect(data.get('orvex:leftPanelOpen')).toBe(String(!open));
  });

  it('choosing the same view again returns to the chat; the debug panel sets the debug mode', async () => {
    const ctx = makeStore();
    ctx.s().setView('usage');
    expect(ctx.s().view).toBe('usage');
    ctx.s().setView('usage');
    expect(ctx.s().view).toBe('chat');
    await ctx.s().setDebugPanelOpen(true);
    expect(ctx.named('SetDebugMode')).toEqual([[true]]);
    expect(ctx.s().debugPanelOpen).toBe(true);
  });
});

describe('models, titles, export and MCP', () => {
  const models = [
    { id: 'p:a', name: 'A', provider_id: 'p', provider_name: 'P', context_window: 8000, can_reason: false, mode: '', enabled: true },
    { id: 'p:b', name: 'B', provider_id: 'p', provider_name: 'P', context_window: 8000, can_reason: false, mode: '', enabled: true },
  ];

  it.each([
    ['current model listed: kept', 'p:b', 'p:b', false],
    ['current model gone: the first is chosen', 'x:y', 'p:a', true],
    ['no models: nothing chosen', 'x:y', 'x:y', false],
  ])('%s', async (_name, current, want, setCalled) => {
    const ctx = await readyStore({ GetAvailableModels: () => (current === 'x:y' && !setCalled ? null : models) });
    ctx.store.setState({ currentModel: current });
    await ctx.s().loadModels();
    expect(ctx.s().currentModel).toBe(want);
    expect(ctx.named('SetModel')).toEqual(setCalled ? [['p:a']] : []);
  });

  it('a model chosen as the default is stored in the configuration; a refused one changes nothing', async () => {
    const ctx = await readyStore();
    await ctx.s().setModel('p:b', true);
    expect(ctx.s().currentModel).toBe('p:b');
    expect(ctx.named('UpdateConfig')).toEqual([[JSON.stringify({ default_model: 'p:b' })]]);

    ctx.handlers['SetModel'] = () => {
      throw new Error('model not found');
    };
    await ctx.s().setModel('p:zzz', true);
    expect(ctx.s().currentModel).toBe('p:b');
    expect(ctx.named('UpdateConfig')).toHaveLength(1);
  });

  it('renaming trims the title and refuses a blank one', async () => {
    const ctx = await readyStore();
    await ctx.s().renameConversation('c1', '  Отчёт  ');
    await ctx.s().renameConversation('c1', '   ');
    expect(ctx.s().conversations[0]?.title).toBe('Отчёт');
    expect(ctx.named('RenameConversation')).toEqual([['c1', 'Отчёт']]);
  });

  it('export passes the document to the back end, or downloads it where no save dialog exists', async () => {
    for (const browserMode of [false, true]) {
      const fake = fakeBackend({
        GetBootstrapSnapshot: () => snapshot({ chats: [{ id: 'c1', title: 'План / v2', project_id: 'default', created_at: 1 }] }),
        GetConfig: () => ({}),
        GetConversationState: () =>
          JSON.stringify([{ id: 'm1', role: 'user', text: 'привет', createdAt: 1, blocks: [{ kind: 'text', content: 'привет' }] }]),
        ExportConversationMarkdown: () => {
          if (browserMode) throw new Error('not available in browser mode');
          return null;
        },
      });
      const download = vi.fn();
      const log = vi.fn();
      const store = createAppStore({ backend: fake.backend, t, download, log, language: () => 'en' });
      await store.getState().start();
      await store.getState().exportConversation('c1');
      const [args] = fake.named('ExportConversationMarkdown');
      expect(args?.[0]).toBe('c1');
      expect(String(args?.[1])).toMatch(/^# План \/ v2\n/);
      expect(args?.[2]).toBe('План / v2');
      if (browserMode) expect(download).toHaveBeenCalledWith('План-v2.md', args?.[1]);
      else expect(download).not.toHaveBeenCalled();
      expect(log).not.toHaveBeenCalled();
    }
  });

  it('an export failure other than browser mode is logged, not downloaded; an empty conversation is not exported', async () => {
    const download = vi.fn();
    const ctx = await readyStore({
      ExportConversationMarkdown: () => {
        throw new Error('disk full');
      },
    });
    await ctx.s().exportConversation('c1');
    expect(ctx.named('ExportConversationMarkdown')).toEqual([]);
    ctx.store.setState((s) => ({
      conversations: s.conversations.map((c) => ({ ...c, messages: [{ id: 'm', role: 'user', text: 'x', createdAt: 1 }] })),
    }));
    await ctx.s().exportConversation('c1');
    expect(ctx.named('ExportConversationMarkdown')).toHaveLength(1);
    expect(ctx.log).toHaveBeenCalled();
    expect(download).not.toHaveBeenCalled();
  });

  it('the MCP list is refreshed on "mcp:connected" and after connecting or disconnecting', async () => {
    let connected = false;
    const ctx = await readyStore({
      GetMCPConnections: () => [{ name: 'files', connected, toolCount: connected ? 3 : 0 }],
      ConnectMCP: () => {
        connected = true;
        return null;
      },
    });
    ctx.s().handleEvent('mcp:connected', { server: 'files' });
    await vi.runAllTimersAsync();
    expect(ctx.s().mcp).toEqual([{ name: 'files', connected: false, toolCount: 0 }]);
    await ctx.s().setMcpConnected('files', true);
    expect(ctx.named('ConnectMCP')).toEqual([['files']]);
    expect(ctx.s().mcp).toEqual([{ name: 'files', connected: true, toolCount: 3 }]);
  });
});

describe('project changes', () => {
  it('answer the failure text, or nothing after the list is reloaded', async () => {
    const ctx = await readyStore({
      ListProjects: () => [{ id: 'p1', name: 'Новый', created_at: 1, updated_at: 1 }],
      UpdateProject: () => {
        throw new Error('project p9 not found');
      },
    });
    expect(await ctx.s().createProject('Новый', '/tmp', '')).toBeUndefined();
    expect(ctx.s().projects.map((p) => p.id)).toEqual(['p1']);
    expect(await ctx.s().updateProject('p9', { name: 'x' })).toBe('project p9 not found');
    expect(ctx.named('ListProjects')).toHaveLength(1);
  });

  it('sets isolation on a new project right after creating it, and takes the project back if that fails', async () => {
    let updateFails = false;
    const ctx = await readyStore({
      CreateProject: () => (updateFails ? 'p3' : 'p2'),
      UpdateProject: () => {
        if (updateFails) throw new Error('unknown field isolate_commands');
        return null;
      },
    });
    expect(await ctx.s().createProject('Песочница', '/srv/box', '', { isolateCommands: true })).toBeUndefined();
    expect(await ctx.s().createProject('Без изоляции', '', '', { isolateCommands: false })).toBeUndefined();
    updateFails = true;
    expect(await ctx.s().createProject('Снова', '/srv/box', '', { isolateCommands: true })).toBe('unknown field isolate_commands');
    expect(ctx.calls.filter(([m]) => m !== 'ListProjects')).toEqual([
      ['CreateProject', ['Песочница', '/srv/box', '']],
      ['UpdateProject', ['p2', '{"isolate_commands":true}']],
      ['CreateProject', ['Без изоляции', '', '']],
      ['CreateProject', ['Снова', '/srv/box', '']],
      ['UpdateProject', ['p3', '{"isolate_commands":true}']],
      ['DeleteProject', ['p3']],
    ]);
    expect(ctx.named('ListProjects')).toHaveLength(3);
  });
});

describe('deleting the active conversation', () => {
  it('makes the next one active only after the back end switched to it', async () => {
    const switched = deferred<null>();
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot(),
      GetConfig: () => ({}),
      GetConversationState: () => '[]',
    });
    await ctx.s().start();
    await ctx.s().switchConversation('new');
    ctx.handlers['SwitchConversation'] = () => switched.promise;
    const deleting = ctx.s().deleteConversation('new');
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.named('SwitchConversation').at(-1)).toEqual(['old']);
    expect(ctx.s().activeConversationId).toBeNull();
    switched.resolve(null);
    await deleting;
    expect(ctx.s().activeConversationId).toBe('old');
    expect(ctx.s().conversations.map((c) => c.id)).toEqual(['old']);
  });
});

describe('a conversation whose history could not be loaded', () => {
  it('is not sent to until it loads, and its history is then shown before the new records', async () => {
    let loadOK = false;
    const stored = [userRecord('m1', 'старое')];
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot({ chats: [{ id: 'c1', title: 'Чат', project_id: 'default', created_at: 1 }] }),
      GetConfig: () => ({}),
      GetConversationState: () => (loadOK ? state(stored, { seq: 3 }) : new Promise(() => {})),
      SendMessage: () => 'run-1',
    });
    const starting = ctx.s().start();
    await vi.advanceTimersByTimeAsync(5_000); // the load's time limit passes
    await starting;

    const sending = ctx.s().sendMessage('новое');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await sending).toBe(false);
    expect(ctx.named('SendMessage')).toEqual([]);
    expect(messagesOf(ctx).at(-1)?.blocks?.[0]).toEqual({ kind: 'error', content: '<chat.loadFailed>' });
    // Not loaded: its events are not shown on top of nothing.
    ctx.s().handleEvent('chat:message', ev(4, { message: userRecord('u9', 'чужое') }));
    expect(textsOf(ctx)).toEqual(['<chat.loadFailed>']);

    loadOK = true;
    expect(await ctx.s().sendMessage('новое')).toBe(true);
    expect(ctx.named('SendMessage')).toEqual([['новое', 'c1']]);
    ctx.s().handleEvent('chat:message', ev(4, { message: userRecord('u2', 'новое') }));
    expect(textsOf(ctx)).toEqual(['старое', 'новое']);
    expect(ctx.named('SaveConversationState')).toEqual([]);
  });
});
