import { describe, expect, it } from 'vitest';
import {
  applyToMessage,
  debugMessage,
  eventTime,
  findConversationOf,
  normaliseLoaded,
  offeredGrants,
  parseAsk,
  parseConfirm,
  readRecord,
  splitPoint,
  updateMessage,
  upsertMessage,
  type EventContext,
  type MessageEventName,
} from './events';
import type { Block, Conversation, Message } from './types';

const t = (key: string, options?: Record<string, unknown>): string =>
  options ? `${key}:${JSON.stringify(options)}` : `<${key}>`;
const ctx = (now = 10_000): EventContext => ({ now, t });

const assistant = (over: Partial<Message> = {}): Message => ({
  id: 'm1',
  role: 'assistant',
  text: '',
  streaming: true,
  createdAt: 1,
  blocks: [],
  toolCalls: [],
  ...over,
});

function run(events: [MessageEventName, Record<string, unknown>, number?][], start = assistant()): Message {
  return events.reduce((m, [name, payload, now]) => applyToMessage(m, name, { messageId: 'm1', ...payload }, ctx(now)), start);
}

const texts = (blocks: Block[] | undefined): string[] =>
  (blocks ?? []).flatMap((b) => (b.kind === 'text' ? [b.content] : []));

describe('token splitting', () => {
  const long = 'x'.repeat(81);
  it.each([
    ['fence closed by the second token', ['```js\nlet a = 1;\n``', '`\nafter'], ['```js\nlet a = 1;\n```\n', 'after']],
    ['fence not yet closed', ['```\ncode\n', 'more'], ['```\ncode\nmore']],
    ['closing fence line not finished yet', ['```\ncode\n```'], ['```\ncode\n```']],
    ['shorter fence does not close a longer one', ['````\na\n```\nb'], ['````\na\n```\nb']],
    ['tilde fence', ['~~~\nq\n~~~\nz'], ['~~~\nq\n~~~\n', 'z']],
    ['blank line after more than 80 characters', [`${long}\n`, '\nnext'], [`${long}\n\n`, 'next']],
    ['blank line after 80 characters or fewer', [`${'y'.repeat(80)}\n\nnext`], [`${'y'.repeat(80)}\n\nnext`]],
    ['blank line inside code', [`\`\`\`\n${long}\n\nstill code`], [`\`\`\`\n${long}\n\nstill code`]],
    ['two finished parts in one token', [`${long}\n\n\`\`\`\nc\n\`\`\`\nend`], [`${long}\n\n`, '```\nc\n```\n', 'end']],
  ])('%s', (_name, tokens, expected) => {
    const m = run(tokens.map((token) => ['chat:token', { token }]));
    expect(texts(m.blocks)).toEqual(expected);
    expect(m.text).toBe(tokens.join(''));
    expect(texts(m.blocks).join('')).toBe(m.text);
  });

  it('finished parts are kept when more tokens arrive', () => {
    const m = run([
      ['chat:token', { token: '```\na\n```\n' }],
      ['chat:token', { token: 'b' }],
      ['chat:token', { token: 'c' }],
    ]);
    expect(texts(m.blocks)).toEqual(['```\na\n```\n', 'bc']);
  });

  it('splitPoint needs a whole closing line', () => {
    expect(splitPoint('```\na\n```')).toBeUndefined();
    expect(splitPoint('```\na\n```  \n')).toBe(12);
  });
});

describe('message events', () => {
  it('reasoning is closed with whole seconds by the next text or tool block', () => {
    const m = run([
      ['chat:reasoning', { token: 'think' }, 1_000],
      ['chat:reasoning', { token: 'ing' }, 2_000],
      ['chat:token', { token: 'hi' }, 4_600],
      ['chat:reasoning', { token: 'again' }, 5_000],
      ['chat:tool-call', { id: 'tc-1', name: 'read', formatted: 'read(a)', status: 'running' }, 7_000],
    ]);
    expect(m.blocks).toEqual([
      { kind: 'reasoning', content: 'thinking', startedAt: 1_000, duration: 4 },
      { kind: 'text', content: 'hi' },
      { kind: 'reasoning', content: 'again', startedAt: 5_000, duration: 2 },
      { kind: 'tool', toolCallId: 'tc-1' },
    ]);
  });

  it('a repeated tool call replaces the call and adds no block', () => {
    const m = run([
      ['chat:tool-call', { id: 'tc-1', name: 'read', formatted: 'a', status: 'running' }],
      ['chat:tool-call', { id: 'tc-1', name: 'read', formatted: 'b', status: 'running' }],
    ]);
    expect(m.toolCalls).toEqual([{ id: 'tc-1', name: 'read', formatted: 'b', status: 'running' }]);
    expect(m.blocks).toHaveLength(1);
  });

  it.each<[string, Record<string, unknown>[], [string, string, string | undefined, boolean | undefined][]]>([
    [
      'by id: the call named, whatever order the results come in',
      [
        { id: 'tc-2', callId: 'call_b', name: 'read', content: 'B', isError: true },
        { id: 'tc-1', callId: 'call_a', name: 'read', content: 'A', isError: false },
      ],
      [
        ['tc-1', 'done', 'A', false],
        ['tc-2', 'error', 'B', true],
      ],
    ],
    ['by an id no call has: nothing', [{ id: 'tc-7', name: 'read', content: 'X' }], [
      ['tc-1', 'running', undefined, undefined],
      ['tc-2', 'running', undefined, undefined],
    ]],
    [
      'without an id (older back ends): the earliest running call of that name',
      [
        { name: 'read', content: 'A', isError: false },
        { name: 'read', content: 'B', isError: true },
        { name: 'read', content: 'C', isError: false },
      ],
      [
        ['tc-1', 'done', 'A', false],
        ['tc-2', 'error', 'B', true],
      ],
    ],
  ])('a result finds its call %s', (_name, results, want) => {
    const m = run([
      ['chat:tool-call', { id: 'tc-1', callId: 'call_a', name: 'read', formatted: 'a' }],
      ['chat:tool-call', { id: 'tc-2', callId: 'call_b', name: 'read', formatted: 'b' }],
      ...results.map((r): [MessageEventName, Record<string, unknown>] => ['chat:tool-result', r]),
    ]);
    expect(m.toolCalls?.map((c) => [c.id, c.status, c.result, c.isError])).toEqual(want);
  });

  it('sub-agent progress lands on its call', () => {
    const m = run([
      ['chat:tool-call', { id: 'tc-1', name: 'subagent', formatted: 's' }],
      ['chat:subagent', { toolCallId: 'tc-1', kind: 'delta', content: 'he' }],
      ['chat:subagent', { toolCallId: 'tc-1', kind: 'delta', content: 'llo' }],
      ['chat:subagent', { toolCallId: 'tc-1', kind: 'reasoning', content: 'hm' }],
      ['chat:subagent', { toolCallId: 'tc-1', kind: 'tool_call', toolName: 'grep', formatted: 'g1' }],
      ['chat:subagent', { toolCallId: 'tc-1', kind: 'tool_call', toolName: 'grep', formatted: 'g2' }],
      ['chat:subagent', { toolCallId: 'tc-1', kind: 'tool_result', toolName: 'grep', isError: true }],
      ['chat:subagent', { toolCallId: 'tc-9', kind: 'delta', content: 'lost' }],
    ]);
    expect(m.toolCalls?.[0]?.progress).toEqual({
      content: 'hello',
      reasoning: 'hm',
      toolCalls: [
        { name: 'grep', formatted: 'g1', status: 'running' },
        { name: 'grep', formatted: 'g2', status: 'error' },
      ],
    });
  });

  it('plan gets one block; done completes in-progress steps and stops streaming', () => {
    const steps = [
      { id: '1', description: 'a', status: 'completed' },
      { id: '2', description: 'b', status: 'in_progress' },
      { id: '3', description: 'c', status: 'pending' },
    ];
    const m = run([
      ['chat:plan', { goal: 'g', steps, notes: '' }],
      ['chat:condensing', {}],
      ['chat:plan', { goal: 'g2', steps, notes: 'n' }],
      ['chat:reasoning', { token: 'r' }, 1_000],
      ['chat:done', { content: '', wrapUp: true, hasPendingWork: true }, 3_000],
    ]);
    expect(m.blocks?.filter((b) => b.kind === 'plan')).toHaveLength(1);
    expect(m.plan?.goal).toBe('g2');
    expect(m.plan?.steps.map((s) => s.status)).toEqual(['completed', 'completed', 'pending']);
    expect(m.streaming).toBe(false);
    expect(m.isCondensing).toBe(false);
    expect(m.blocks?.at(-1)).toMatchObject({ kind: 'reasoning', duration: 2 });
  });

  // Stored as the back end stores it: its text, with the code and parameters it sent; the page
  // translates when it shows the block.
  it.each<[Record<string, unknown>, string, Block, string]>([
    [{ code: 'tool_loop', error: 'loop' }, '', { kind: 'error', content: 'Обнаружен цикл вызовов инструментов', code: 'tool_loop' }, 'Ошибка: Обнаружен цикл вызовов инструментов'],
    [{ code: 'max_iterations', error: 'max' }, 'partial', { kind: 'error', content: 'Достигнут лимит итераций', code: 'max_iterations' }, 'partial'],
    [
      { code: 'http_status', error: 'Ошибка API (HTTP 418)', params: { status: 418, bad: [1] } },
      '',
      { kind: 'error', content: 'Ошибка API (HTTP 418)', code: 'http_status', params: { status: 418 } },
      'Ошибка: Ошибка API (HTTP 418)',
    ],
    [{ code: '', error: 'internal error: x', params: {} }, 'so far', { kind: 'error', content: 'internal error: x' }, 'so far'],
    [{ error: 'internal error: x' }, '', { kind: 'error', content: 'internal error: x' }, 'Ошибка: internal error: x'],
  ])('error %j', (payload, text, block, finalText) => {
    const m = run([['chat:error', payload]], assistant({ text, blocks: text ? [{ kind: 'text', content: text }] : [] }));
    expect(m.blocks?.at(-1)).toEqual(block);
    expect(m.text).toBe(finalText);
    expect(m.streaming).toBe(false);
  });

  it('done ends the message as it streamed: the final content in the payload is not merged in', () => {
    const m = run([
      ['chat:token', { token: 'Отв' }],
      ['chat:done', { content: 'Ответ целиком', wrapUp: false, hasPendingWork: false }],
    ]);
    expect([m.text, texts(m.blocks), m.streaming]).toEqual(['Отв', ['Отв'], false]);
  });

  it('usage is stored on the message', () => {
    const m = run([['chat:usage', { totalTokens: 30, promptTokens: 20, completionTokens: 10, model: 'x' }]]);
    expect(m.usage).toEqual({ totalTokens: 30, promptTokens: 20, completionTokens: 10 });
  });
});

describe('conversation-level handling', () => {
  const conv = (id: string, messages: Message[]): Conversation => ({
    id,
    title: id,
    messages,
    createdAt: 0,
    projectId: 'default',
    model: '',
  });

  it('finds the conversation holding a message', () => {
    const list = [conv('a', [assistant({ id: 'x' })]), conv('b', [assistant()])];
    expect(findConversationOf(list, 'm1')?.id).toBe('b');
    expect(findConversationOf(list, 'nope')).toBeUndefined();
  });

  it('changes one message and keeps the other objects; an unknown id changes nothing', () => {
    const older = assistant({ id: 'm0', streaming: false });
    const list = [older, assistant()];
    const changed = updateMessage(list, 'm1', (m) => applyToMessage(m, 'chat:token', { token: 'hi' }, ctx()));
    expect(changed[0]).toBe(older);
    expect(changed[1]?.text).toBe('hi');
    expect(list[1]?.text).toBe('');
    expect(updateMessage(list, 'nope', (m) => ({ ...m, text: 'x' }))).toBe(list);
  });

  it.each<[string, Message[], Message, string[]]>([
    ['a new record is appended', [assistant({ id: 'u' })], assistant({ id: 'm2' }), ['u', 'm2']],
    ['a record with a known id replaces it in place', [assistant({ id: 'm1', text: 'old' }), assistant({ id: 'm2' })], assistant({ text: 'new' }), ['m1', 'm2']],
  ])('chat:message: %s', (_name, list, record, ids) => {
    const next = upsertMessage(list, record);
    expect(next.map((m) => m.id)).toEqual(ids);
    expect(next.find((m) => m.id === record.id)).toBe(record);
  });

  it.each<[string, unknown, boolean]>([
    ['a user record', { message: { id: 'u1', role: 'user', text: 'q', createdAt: 1 } }, true],
    ['the assistant record of a run', { message: { id: 'm1', role: 'assistant', text: '', streaming: true, createdAt: 1, blocks: [], toolCalls: [] } }, true],
    ['no id', { message: { role: 'user', text: 'q' } }, false],
    ['an unknown role', { message: { id: 'x', role: 'system', text: 'q' } }, false],
    ['no text', { message: { id: 'x', role: 'user' } }, false],
    ['no record at all', { message: 'u1' }, false],
  ])('reads %s', (_name, payload, ok) => {
    expect(readRecord(payload) !== undefined).toBe(ok);
  });

  it.each<[string, unknown, number]>([
    ['the back end\'s time', { at: 1_700_000_000_123 }, 1_700_000_000_123],
    ['no time: the page\'s clock', {}, 42],
    ['a time that is no number', { at: '5' }, 42],
  ])('event time: %s', (_name, payload, want) => {
    expect(eventTime(payload, 42)).toBe(want);
  });

  it('debug message: context line, blank line, working memory', () => {
    const m = debugMessage({ messageId: 'm1', messages: 5, tokens: 1200, blocks: 3, workMem: 'WM' }, ctx(), 'd1');
    expect(m.role).toBe('debug');
    expect(m.text).toBe('chat.debugContext:{"count":5,"messages":5,"tokens":1200,"blocks":3}\n\nWM');
  });

  it('a conversation stored mid-run loads with nothing left running', () => {
    const saved: Message[] = [
      { id: 'u', role: 'user', text: 'q', createdAt: 1 },
      assistant({
        isCondensing: true,
        blocks: [
          { kind: 'tool', toolCallId: 'tc-1' },
          { kind: 'reasoning', content: 'r', startedAt: 5 },
        ],
        toolCalls: [
          { id: 'tc-1', name: 'a', formatted: '', status: 'running' },
          { id: 'tc-2', name: 'b', formatted: '', status: 'done', result: 'ok' },
        ],
      }),
    ];
    const [user, loaded] = normaliseLoaded(saved);
    expect(user).toBe(saved[0]);
    expect(loaded?.streaming).toBe(false);
    expect(loaded?.isCondensing).toBe(false);
    expect(loaded?.blocks?.[1]).toMatchObject({ kind: 'reasoning', duration: 0 });
    expect(loaded?.toolCalls).toEqual([
      { id: 'tc-1', name: 'a', formatted: '', status: 'error', isError: true, interrupted: true },
      { id: 'tc-2', name: 'b', formatted: '', status: 'done', result: 'ok' },
    ]);
  });
});

describe('confirmation requests', () => {
  const none = { folder: '', host: '', remember: false };
  const bare = { id: '', target: '', outside: false, warnings: [], detail: null, offers: none, sandbox: '' };

  it.each<[string, unknown, Record<string, unknown>]>([
    [
      'every field',
      {
        id: 'k7',
        name: 'write',
        formatted: 'write ../notes.txt\\n',
        target: '/home/u/notes.txt',
        outside: true,
        warnings: ['symlink', 'outside', 'overwrite'],
        detail: { kind: 'content', text: 'a\nb\n', bytes: 4, lines: 2, truncated: true },
        offers: { folder: '/home/u', host: '', remember: false },
        sandbox: 'none',
      },
      {
        id: 'k7',
        name: 'write',
        formatted: 'write ../notes.txt\\n',
        target: '/home/u/notes.txt',
        outside: true,
        warnings: ['symlink', 'outside', 'overwrite'],
        detail: { kind: 'content', text: 'a\nb\n', bytes: 4, lines: 2, truncated: true },
        offers: { folder: '/home/u', host: '', remember: false },
        sandbox: 'none',
      },
    ],
    ['an older back end: name and call only', { name: 'exec', formatted: 'exec ls' }, { ...bare, name: 'exec', formatted: 'exec ls' }],
    [
      'wrong types count as absent',
      {
        id: 7,
        name: ['exec'],
        formatted: null,
        target: {},
        outside: 'yes',
        warnings: 'symlink',
        detail: { kind: 'diff', text: 5, bytes: '9', lines: -3, truncated: 1 },
        offers: { folder: true, host: 443, remember: 'true' },
        sandbox: 'bubblewrap',
      },
      { ...bare, name: '', formatted: '', detail: { kind: 'diff', text: '', bytes: 0, lines: 0, truncated: false } },
    ],
    [
      'unknown warning codes and detail kinds are dropped, repeats kept once',
      { name: 'edit', formatted: 'edit a', warnings: ['gitdir', 'future', 3, 'gitdir', 'lookalike'], detail: { kind: 'image', text: 'x' }, offers: [] },
      { ...bare, name: 'edit', formatted: 'edit a', warnings: ['gitdir', 'lookalike'] },
    ],
    ['not an object', 'exec rm -rf /', { ...bare, name: '', formatted: '' }],
  ])('%s', (_name, payload, want) => {
    expect(parseConfirm(payload, 'run-1')).toEqual({ messageId: 'run-1', ...want });
  });

  it.each([
    [{ folder: '', host: '', remember: false }, []],
    [{ folder: '/srv', host: '', remember: false }, ['folder']],
    [{ folder: '', host: 'example.com', remember: true }, ['host', 'remember']],
  ] as const)('offers %j', (offers, want) => {
    expect(offeredGrants({ offers })).toEqual(want);
  });

  it.each<[string, unknown, { id: string; questions: string[] }]>([
    ['with its id', { id: 'ask-3', questions: [{ text: 'Какой?', options: ['a'] }, { text: 'Куда?' }] }, { id: 'ask-3', questions: ['Какой?', 'Куда?'] }],
    ['from an older back end: no id', { questions: [{ text: 'Какой?' }] }, { id: '', questions: ['Какой?'] }],
    ['questions that are not questions are left out', { id: 'q', questions: [{ text: 5 }, 'Какой?', { text: 'Да?' }] }, { id: 'q', questions: ['Да?'] }],
    ['no questions', { id: 'q', questions: 'Какой?' }, { id: 'q', questions: [] }],
  ])('question request %s', (_name, payload, want) => {
    const ask = parseAsk(payload, 'run-1');
    expect({ id: ask.id, questions: ask.questions.map((q) => q.text) }).toEqual(want);
    expect(ask.messageId).toBe('run-1');
  });
});
