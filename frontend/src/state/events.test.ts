import { describe, expect, it } from 'vitest';
import {
  applyMessageEvent,
  applyToMessage,
  debugMessage,
  normaliseLoaded,
  offeredGrants,
  parseConfirm,
  splitPoint,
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

  it('a result completes the earliest running call of that name', () => {
    const m = run([
      ['chat:tool-call', { id: 'tc-1', name: 'read', formatted: 'a' }],
      ['chat:tool-call', { id: 'tc-2', name: 'read', formatted: 'b' }],
      ['chat:tool-result', { name: 'read', content: 'A', isError: false }],
      ['chat:tool-result', { name: 'read', content: 'B', isError: true }],
      ['chat:tool-result', { name: 'read', content: 'C', isError: false }],
    ]);
    expect(m.toolCalls?.map((c) => [c.id, c.status, c.result, c.isError])).toEqual([
      ['tc-1', 'done', 'A', false],
      ['tc-2', 'error', 'B', true],
    ]);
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

  it.each([
    ['tool_loop', 'loop', '', '<chat.errors.tool_loop>', 'Ошибка: <chat.errors.tool_loop>'],
    ['max_iterations', 'max', 'partial', '<chat.errors.max_iterations>', 'partial'],
    ['repetition', 'Модель зациклилась', '', 'Модель зациклилась', 'Ошибка: Модель зациклилась'],
    [undefined, 'internal error: x', 'so far', 'internal error: x', 'so far'],
  ])('error with code %s', (code, error, text, block, finalText) => {
    const payload: Record<string, unknown> = { error };
    if (code) payload['code'] = code;
    const m = run([['chat:error', payload]], assistant({ text, blocks: text ? [{ kind: 'text', content: text }] : [] }));
    expect(m.blocks?.at(-1)).toEqual({ kind: 'error', content: block });
    expect(m.text).toBe(finalText);
    expect(m.streaming).toBe(false);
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

  it('finds the message in any conversation and leaves the others untouched', () => {
    const other = conv('a', [assistant({ id: 'x' })]);
    const list = [other, conv('b', [assistant()])];
    const result = applyMessageEvent(list, 'chat:token', { messageId: 'm1', token: 'hi' }, ctx());
    expect(result?.conversationId).toBe('b');
    expect(result?.conversations[0]).toBe(other);
    expect(result?.conversations[1]?.messages[0]?.text).toBe('hi');
    expect(list[1]?.messages[0]?.text).toBe('');
  });

  it('reports an unknown message id', () => {
    expect(applyMessageEvent([conv('a', [])], 'chat:token', { messageId: 'nope', token: 'x' }, ctx())).toBeUndefined();
    expect(applyMessageEvent([conv('a', [])], 'chat:token', { token: 'x' }, ctx())).toBeUndefined();
  });

  it('debug message: context line, blank line, working memory', () => {
    const m = debugMessage({ messageId: 'm1', messages: 5, tokens: 1200, blocks: 3, workMem: 'WM' }, ctx(), 'd1');
    expect(m.role).toBe('debug');
    expect(m.text).toBe('chat.debugContext:{"count":5,"messages":5,"tokens":1200,"blocks":3}\n\nWM');
  });

  it('a conversation saved mid-run loads with nothing left running', () => {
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

describe('the final answer of a done event', () => {
  const para = (n: number) => `Абзац ${n} ${'слово '.repeat(20)}\n\n`;
  const answer = [1, 2, 3].map(para).join('') + 'конец';
  type Ev = [MessageEventName, Record<string, unknown>];
  const tokens = (text: string): Ev[] => [...text].map((ch): Ev => ['chat:token', { token: ch }]);
  const dropEvery = (evs: Ev[], n: number) => evs.filter((_, i) => i % n !== 3);
  const toolFirst: Ev[] = [
    ['chat:token', { token: 'Сначала посмотрю.' }],
    ['chat:tool-call', { id: 'tc-1', name: 'read', formatted: 'read a', status: 'running' }],
    ['chat:tool-result', { name: 'read', content: 'ok', isError: false }],
  ];

  it.each<[string, Ev[], string, string]>([
    ['tokens lost on the way: the answer is restored', dropEvery(tokens(answer), 7), answer, answer],
    ['every token of the answer lost', [], answer, answer],
    ['after a tool call, only the text since it is restored', [...toolFirst, ...dropEvery(tokens(answer), 5)], answer, 'Сначала посмотрю.' + answer],
    ['complete stream: kept', tokens(answer), answer, answer],
    ['stopped run with empty content: kept', dropEvery(tokens(answer), 7), '', dropEvery(tokens(answer), 7).map((e) => e[1]['token']).join('')],
    ['a different text is not overwritten', tokens('Иной ответ'), 'Совсем другое', 'Иной ответ'],
  ])('%s', (_name, evs, content, wantText) => {
    const m = run([...evs.map(([n, p]): [MessageEventName, Record<string, unknown>] => [n, p]), ['chat:done', { content, wrapUp: false, hasPendingWork: false }]]);
    expect(m.text).toBe(wantText);
    expect(texts(m.blocks).join('')).toBe(wantText);
    expect(m.streaming).toBe(false);
  });

  it('keeps finished paragraphs as their own blocks', () => {
    const m = run([...dropEvery(tokens(answer), 7), ['chat:done', { content: answer, wrapUp: false, hasPendingWork: false }]]);
    expect(texts(m.blocks)).toEqual([para(1), para(2), para(3), 'конец']);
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
});
