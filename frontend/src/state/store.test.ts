import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildAskAnswer, createAppStore, parseMessages, sendFailureText, titleFromFirstMessage, type Backend } from './store';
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

const messagesOf = (ctx: { s: () => ReturnType<ReturnType<typeof makeStore>['store']['getState']> }, id = 'c1'): Message[] =>
  ctx.s().conversations.find((c) => c.id === id)?.messages ?? [];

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
    // Saved mid-run: no caret forever.
    expect(messagesOf(ctx, 'old')[0]?.streaming).toBe(false);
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
  it('with no active conversation creates "Чат 1", then renames it after the first message', async () => {
    const ctx = makeStore({ CreateConversation: () => 'fresh', SendMessage: () => 'run-1' });
    await ctx.s().sendMessage('hello there');
    expect(ctx.calls.map(([m, a]) => [m, ...a])).toEqual([
      ['CreateConversation'],
      ['RenameConversation', 'fresh', 'Чат 1'],
      ['SendMessage', 'hello there'],
      ['RenameConversation', 'fresh', 'hello there'],
    ]);
    const s = ctx.s();
    expect(s.activeConversationId).toBe('fresh');
    expect(s.conversations[0]?.title).toBe('hello there');
    expect(s.running).toBe(true);
    expect(messagesOf(ctx, 'fresh').map((m) => [m.role, m.text, m.streaming, m.id])).toEqual([
      ['user', 'hello there', undefined, 'id-1'],
      ['assistant', '', true, 'run-1'],
    ]);
    await ctx.s().createConversation();
    expect(ctx.s().conversations[0]?.title).toBe('Чат 2');
  });

  it('the first message names the conversation with its first 50 characters; later ones do not', async () => {
    const ctx = await readyStore();
    const text = 'абв'.repeat(40);
    await ctx.s().sendMessage(text);
    await ctx.s().sendMessage('second');
    expect(ctx.named('RenameConversation')).toEqual([['c1', text.slice(0, 50)]]);
    expect(ctx.s().conversations[0]?.title).toBe(text.slice(0, 50));
    expect(ctx.named('SwitchConversation')).toEqual([['c1'], ['c1']]);
  });

  it('a failed send becomes a finished assistant message with the error text and nothing runs', async () => {
    const ctx = await readyStore({
      SendMessage: () => {
        throw new Error('agent is already running');
      },
    });
    await ctx.s().sendMessage('hi');
    expect(messagesOf(ctx).map((m) => [m.role, m.text, m.streaming])).toEqual([['assistant', 'agent is already running', false]]);
    expect(ctx.s().running).toBe(false);
    expect(ctx.named('RenameConversation')).toEqual([]);
  });

  it('a send that never answers times out after 10 seconds', async () => {
    const ctx = await readyStore({ SendMessage: () => new Promise(() => {}) });
    const sending = ctx.s().sendMessage('hi');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(messagesOf(ctx)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await sending;
    expect(messagesOf(ctx)[0]?.text).toBe('timeout: SendMessage');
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

describe('run events', () => {
  it('events that arrive before the send answers are held and applied once the id is known', async () => {
    const answer = deferred<string>();
    const ctx = await readyStore({ SendMessage: () => answer.promise });
    const sending = ctx.s().sendMessage('q');
    await vi.advanceTimersByTimeAsync(0);
    ctx.s().handleEvent('chat:token', { messageId: 'run-1', token: 'He' });
    ctx.s().handleEvent('chat:token', { messageId: 'run-1', token: 'llo' });
    ctx.s().handleEvent('chat:done', { messageId: 'run-1', content: '' });
    answer.resolve('run-1');
    await sending;
    const reply = messagesOf(ctx)[1];
    expect([reply?.text, reply?.streaming]).toEqual(['Hello', false]);
    expect(ctx.s().running).toBe(false);
  });

  it('a late done of a stopped run leaves the newer run and its dialog alone', async () => {
    const ids = ['run-1', 'run-2'];
    const ctx = await readyStore({ SendMessage: () => ids.shift() });
    await ctx.s().sendMessage('first');
    await ctx.s().stopAgent();
    await ctx.s().sendMessage('second');
    ctx.s().handleEvent('chat:confirm', { name: 'shell', formatted: 'rm x' });
    ctx.s().handleEvent('chat:done', { messageId: 'run-1', content: '' });
    expect(ctx.s().running).toBe(true);
    expect(ctx.s().runningMessageId).toBe('run-2');
    expect(ctx.s().pendingConfirm).toMatchObject({ messageId: 'run-2', name: 'shell', formatted: 'rm x' });
    ctx.s().handleEvent('chat:done', { messageId: 'run-2', content: '' });
    expect(ctx.s().running).toBe(false);
    expect(ctx.s().pendingConfirm).toBeNull();
  });

  it('stopping clears the run\'s question', async () => {
    const ctx = await readyStore();
    await ctx.s().sendMessage('q');
    ctx.s().handleEvent('chat:ask', { questions: [{ text: 'Which?' }] });
    expect(ctx.s().pendingAsk?.messageId).toBe('run-1');
    await ctx.s().stopAgent();
    expect(ctx.s().pendingAsk).toBeNull();
    expect(ctx.named('StopAgent')).toEqual([[]]);
  });

  it('shows every request, even one the user approved before, and answers each by its id', async () => {
    const ctx = await readyStore();
    await ctx.s().sendMessage('q');
    const ls = { id: 'k1', name: 'exec', formatted: 'exec ls', offers: { remember: true } };
    ctx.s().handleEvent('chat:confirm', ls);
    expect(ctx.s().pendingConfirm).toMatchObject({ messageId: 'run-1', id: 'k1', offers: { folder: '', host: '', remember: true } });
    await ctx.s().confirm(true, 'remember');
    expect(ctx.s().pendingConfirm).toBeNull();
    // What "don't ask again" covers is the back end's: if it asks again, the page asks the user.
    ctx.s().handleEvent('chat:confirm', { ...ls, id: 'k2' });
    expect(ctx.s().pendingConfirm?.id).toBe('k2');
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

  it('usage adds to the session total; title and debug events reach their conversation', async () => {
    const ctx = await readyStore({ SendMessage: () => `run-${ctx.calls.length}` });
    await ctx.s().sendMessage('a');
    const runId = messagesOf(ctx)[1]?.id ?? '';
    ctx.s().handleEvent('chat:usage', { messageId: runId, totalTokens: 100, promptTokens: 80, completionTokens: 20 });
    ctx.s().handleEvent('chat:usage', { messageId: runId, totalTokens: 50, promptTokens: 40, completionTokens: 10 });
    ctx.s().handleEvent('chat:title', { chatId: 'c1', title: 'Named' });
    ctx.s().handleEvent('chat:debug', { messageId: runId, messages: 2, tokens: 10, blocks: 1, workMem: 'wm' });
    expect(ctx.s().sessionTokens).toBe(150);
    expect(messagesOf(ctx)[1]?.usage?.totalTokens).toBe(50);
    expect(ctx.s().conversations[0]?.title).toBe('Named');
    expect(ctx.named('RenameConversation').at(-1)).toEqual(['c1', 'Named']);
    expect(messagesOf(ctx)[2]).toMatchObject({ role: 'debug', text: '<chat.debugContext>\n\nwm' });
  });

  it('token events are saved 400 ms after the last one; done saves at once', async () => {
    const ctx = await readyStore();
    await ctx.s().sendMessage('q');
    for (const token of ['a', 'b', 'c']) {
      ctx.s().handleEvent('chat:token', { messageId: 'run-1', token });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(ctx.named('SaveConversationState')).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    const saves = ctx.named('SaveConversationState');
    expect(saves).toHaveLength(1);
    const stored = JSON.parse(String(saves[0]?.[1])) as Message[];
    expect(stored.map((m) => m.text)).toEqual(['q', 'abc']);

    ctx.s().handleEvent('chat:done', { messageId: 'run-1', content: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.named('SaveConversationState')).toHaveLength(2);
  });
});

describe('conversations and projects', () => {
  it('switching saves the current conversation, loads the target and clears the run', async () => {
    const ctx = await readyStore();
    ctx.store.setState((s) => ({
      conversations: [...s.conversations, { id: 'c2', title: 'B', messages: [], createdAt: 0, projectId: 'default', model: '' }],
    }));
    await ctx.s().sendMessage('q');
    ctx.calls.length = 0;
    await ctx.s().switchConversation('c2');
    expect(ctx.calls.map(([m]) => m)).toEqual(['SaveConversationState', 'StopAgent', 'SwitchConversation', 'GetModel', 'GetConversationState']);
    expect(ctx.s().activeConversationId).toBe('c2');
    expect(ctx.s().running).toBe(false);
  });

  it('deleting the active conversation activates the first remaining one', async () => {
    const ctx = await readyStore({ CreateConversation: () => 'c2', SendMessage: () => 'run-9' });
    await ctx.s().createConversation();
    await ctx.s().sendMessage('soon deleted');
    ctx.calls.length = 0;
    expect(ctx.s().activeConversationId).toBe('c2');
    await ctx.s().deleteConversation('c2');
    expect(ctx.s().conversations.map((c) => c.id)).toEqual(['c1']);
    expect(ctx.s().activeConversationId).toBe('c1');
    await vi.advanceTimersByTimeAsync(1_000);
    // A save scheduled before the delete must not bring the conversation back.
    expect(ctx.named('SaveConversationState').map((a) => a[0])).not.toContain('c2');
    expect(ctx.named('SwitchConversation')).toEqual([['c1']]);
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
      ['RenameConversation', 'n1', 'Чат 1'],
    ]);
    expect(ctx.s().conversations[0]).toMatchObject({ id: 'n1', projectId: 'p9' });
  });
});

describe('running poll', () => {
  it('sets the flag, skips while a poll is pending and gives up after 2 seconds', async () => {
    const answers: unknown[] = [];
    const ctx = await readyStore({ IsRunning: () => answers.shift() ?? new Promise(() => {}) });
    answers.push(true);
    await ctx.s().pollRunning();
    expect(ctx.s().running).toBe(true);

    const stop = ctx.s().startPolling();
    await vi.advanceTimersByTimeAsync(1_500); // t=1.5 s: this poll hangs
    await vi.advanceTimersByTimeAsync(1_500); // t=3 s: still pending, so this tick is skipped
    expect(ctx.named('IsRunning')).toHaveLength(2);
    answers.push(false);
    await vi.advanceTimersByTimeAsync(1_500); // t=4.5 s: the hung poll timed out at 3.5 s
    expect(ctx.named('IsRunning')).toHaveLength(3);
    expect(ctx.s().running).toBe(false);
    stop();
  });
});

describe('questions and stored lists', () => {
  const questions = [{ text: 'A', options: ['x', 'y'] }, { text: 'B', options: ['z'] }];
  it.each([
    ['typed only', undefined, 'free', { answers: [{ text: 'free' }] }],
    ['selections and text', [['x'], []], 'note', { answers: [{ selected: ['x'], text: 'note' }, {}] }],
    ['selections only', [['x', 'y'], ['z']], '', { answers: [{ selected: ['x', 'y'] }, { selected: ['z'] }] }],
  ])('%s', (_name, selections, typed, expected) => {
    expect(buildAskAnswer(questions, typed, selections)).toEqual(expected);
  });

  it('an answer adds the typed text as a user message; skipping sends skipped', async () => {
    const ctx = await readyStore();
    ctx.s().handleEvent('chat:ask', { questions });
    await ctx.s().answerQuestion('because');
    ctx.s().handleEvent('chat:ask', { questions });
    await ctx.s().skipQuestion();
    expect(ctx.named('AskResponse')).toEqual([[JSON.stringify({ answers: [{ text: 'because' }] })], ['{"skipped":true}']]);
    expect(messagesOf(ctx).map((m) => [m.role, m.text])).toEqual([['user', 'because']]);
    expect(ctx.s().pendingAsk).toBeNull();
  });

  it.each([
    ['', 0],
    ['[]', 0],
    [null, 0],
    ['[{"id":"a","role":"user","text":"t","createdAt":1}]', 1],
  ])('parses stored list %j', (text, count) => {
    expect(parseMessages(text)).toHaveLength(count);
  });

  it('rejects a stored value that is not a list', () => {
    expect(() => parseMessages('{"a":1}')).toThrow();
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
  it('is never saved over, and sending waits until it loads', async () => {
    let loadOK = false;
    const stored = [{ id: 'm1', role: 'user', text: 'старое', createdAt: 1, blocks: [{ kind: 'text', content: 'старое' }] }];
    const ctx = makeStore({
      GetBootstrapSnapshot: () => snapshot({ chats: [{ id: 'c1', title: 'Чат', project_id: 'default', created_at: 1 }] }),
      GetConfig: () => ({}),
      GetConversationState: () => (loadOK ? JSON.stringify(stored) : new Promise(() => {})),
      SendMessage: () => 'run-1',
    });
    const starting = ctx.s().start();
    await vi.advanceTimersByTimeAsync(5_000); // the load's time limit passes
    await starting;

    const sending = ctx.s().sendMessage('новое');
    await vi.advanceTimersByTimeAsync(5_000);
    await sending;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ctx.named('SendMessage')).toEqual([]);
    expect(ctx.named('SaveConversationState')).toEqual([]);
    expect(messagesOf(ctx).at(-1)?.blocks?.[0]?.kind).toBe('error');

    loadOK = true;
    await ctx.s().sendMessage('новое');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ctx.named('SendMessage')).toEqual([['новое']]);
    const saved = ctx.named('SaveConversationState').at(-1);
    expect(JSON.parse(String(saved?.[1])).map((m: { text: string }) => m.text)).toEqual(['старое', 'новое', '']);
  });
});
