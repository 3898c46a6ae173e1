// Drives orvex-mock-llm with the official OpenAI SDK: if the SDK can read what the mock sends
// (streamed chunks, fragmented tool calls, usage, plain completions, model lists, errors), tests
// built on the mock exercise the format real services speak.
//
//   node tests/protocol/sdk_check.mjs /path/to/orvex-mock-llm
import assert from 'node:assert/strict';

import { runChecks } from './mock_harness.mjs';

const mockPath = process.argv[2];
if (!mockPath) {
  console.error('usage: node sdk_check.mjs /path/to/orvex-mock-llm');
  process.exit(2);
}

let OpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
} catch (err) {
  console.error(`sdk_check: cannot load the openai SDK (run \`npm ci\` in ${import.meta.dirname}): ${err.message}`);
  process.exit(1);
}

const reasoning = ['Let me ', 'look.'];
const streamEvents = [
  { reasoning_content: reasoning[0] },
  { reasoning_content: reasoning[1] },
  { content: 'Hello, ' },
  { content: 'world' },
  { tool_calls: [{ index: 0, id: 'call_1', name: 'read', arguments: '' }] },
  { tool_calls: [{ index: 0, arguments: '{"pa' }] },
  { tool_calls: [{ index: 0, arguments: 'th":"a.t' }] },
  { tool_calls: [{ index: 0, arguments: 'xt"}' }] },
  { tool_calls: [{ index: 1, id: 'call_2', name: 'grep', arguments: '{"pattern":' }] },
  { tool_calls: [{ index: 1, arguments: '"x","pa' }] },
  { tool_calls: [{ index: 1, arguments: 'th":"src"}' }] },
  { finish_reason: 'tool_calls' },
  { usage: { prompt_tokens: 12, completion_tokens: 34 } },
];
const expectedToolCalls = [
  { id: 'call_1', type: 'function', function: { name: 'read', arguments: '{"path":"a.txt"}' } },
  { id: 'call_2', type: 'function', function: { name: 'grep', arguments: '{"pattern":"x","path":"src"}' } },
];
const expectedUsage = { prompt_tokens: 12, completion_tokens: 34, total_tokens: 46 };
const rateLimitBody = {
  error: { message: 'Rate limit reached for requests', type: 'requests', code: 'rate_limit_exceeded' },
};

const script = {
  replies: [
    { type: 'stream', events: streamEvents },
    { type: 'stream', events: streamEvents },
    {
      type: 'chat',
      content: 'Writing it now.',
      tool_calls: [{ id: 'call_9', name: 'write', arguments: { path: 'b.txt', text: 'hi' } }],
      usage: { prompt_tokens: 5, completion_tokens: 6 },
    },
    { type: 'raw', status: 429, content_type: 'application/json', body: JSON.stringify(rateLimitBody) },
    { type: 'stream', events: [{ content: 'a' }, { content: 'b' }, { content: 'c' }], cut_after: 2 },
  ],
  models: ['mock-a', 'mock-b'],
};

const request = {
  model: 'gpt-test',
  messages: [{ role: 'user', content: 'read a.txt and grep src' }],
  tools: [
    { type: 'function', function: { name: 'read', parameters: { type: 'object', properties: {} } } },
    { type: 'function', function: { name: 'grep', parameters: { type: 'object', properties: {} } } },
  ],
};

async function checkStreamHelper(client) {
  // The SDK's own assembly of a fragmented answer.
  const stream = client.chat.completions.stream({ ...request, stream_options: { include_usage: true } });
  let reasoningText = '';
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    reasoningText += chunk.choices[0]?.delta?.reasoning_content ?? '';
  }
  const final = await stream.finalChatCompletion();
  assert.equal(reasoningText, reasoning.join(''));
  assert.match(final.id, /^chatcmpl-mock-\d+$/);
  assert.equal(final.model, 'gpt-test');
  assert.equal(final.choices.length, 1);
  const choice = final.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.role, 'assistant');
  assert.equal(choice.message.content, 'Hello, world');
  assert.deepEqual(choice.message.tool_calls, expectedToolCalls);
  assert.deepEqual(final.usage, expectedUsage);
}

async function checkRawChunks(client) {
  const stream = await client.chat.completions.create({
    ...request,
    stream: true,
    stream_options: { include_usage: true },
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  assert.equal(chunks.length, streamEvents.length);

  const withRole = chunks.filter((c) => c.choices[0]?.delta?.role);
  assert.equal(withRole.length, 1, 'only the first delta names the role');
  assert.equal(withRole[0], chunks[0]);
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');

  const content = chunks.map((c) => c.choices[0]?.delta?.content ?? '').join('');
  assert.equal(content, 'Hello, world');
  const fragments = chunks.flatMap((c) => c.choices[0]?.delta?.tool_calls ?? []);
  assert.equal(fragments.length, 7);
  for (const f of fragments) {
    // Continuation fragments carry no id, type or name, as real services send them.
    assert.equal('id' in f, 'name' in f.function, JSON.stringify(f));
    assert.equal('type' in f, 'id' in f, JSON.stringify(f));
  }
  for (const [i, want] of expectedToolCalls.entries()) {
    const args = fragments.filter((f) => f.index === i).map((f) => f.function.arguments).join('');
    assert.equal(args, want.function.arguments);
  }

  const last = chunks.at(-1);
  assert.deepEqual(last.choices, []);
  assert.deepEqual(last.usage, expectedUsage);
  assert.equal(chunks.at(-2).choices[0].finish_reason, 'tool_calls');
  assert.ok(new Set(chunks.map((c) => c.id)).size === 1, 'one id per stream');
}

async function checkPlainCompletion(client) {
  const completion = await client.chat.completions.create(request);
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.model, 'gpt-test');
  const choice = completion.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.role, 'assistant');
  assert.equal(choice.message.content, 'Writing it now.');
  assert.equal(choice.message.tool_calls.length, 1);
  const call = choice.message.tool_calls[0];
  assert.equal(call.id, 'call_9');
  assert.equal(call.type, 'function');
  assert.equal(call.function.name, 'write');
  assert.deepEqual(JSON.parse(call.function.arguments), { path: 'b.txt', text: 'hi' });
  assert.deepEqual(completion.usage, { prompt_tokens: 5, completion_tokens: 6, total_tokens: 11 });
}

async function checkModels(client) {
  const ids = [];
  for await (const model of client.models.list()) {
    assert.equal(model.object, 'model');
    assert.equal(model.owned_by, 'mock');
    ids.push(model.id);
  }
  assert.deepEqual(ids, ['mock-a', 'mock-b']);
}

async function checkRateLimit(client) {
  await assert.rejects(client.chat.completions.create(request), (err) => {
    assert.ok(err instanceof OpenAI.RateLimitError, `expected RateLimitError, got ${err?.constructor?.name}: ${err}`);
    assert.equal(err.status, 429);
    assert.equal(err.code, 'rate_limit_exceeded');
    assert.match(err.message, /Rate limit reached for requests/);
    return true;
  });
}

async function checkBrokenStream(client) {
  // A stream cut mid-body must look like a network failure, not like an answer that ended.
  const stream = await client.chat.completions.create({ ...request, stream: true });
  const seen = [];
  await assert.rejects(async () => {
    for await (const chunk of stream) seen.push(chunk.choices[0].delta.content);
  });
  assert.deepEqual(seen, ['a', 'b']);
}

async function checkRecordedRequests(baseURL) {
  const res = await fetch(new URL('/_mock/requests', baseURL));
  assert.equal(res.status, 200);
  const recorded = await res.json();
  assert.deepEqual(
    recorded.map((r) => `${r.method} ${r.path}`),
    [
      'POST /v1/chat/completions',
      'POST /v1/chat/completions',
      'POST /v1/chat/completions',
      'GET /v1/models',
      'POST /v1/chat/completions',
      'POST /v1/chat/completions',
    ],
  );
  for (const r of recorded) assert.equal(r.headers.authorization, 'Bearer test-key');
  const first = JSON.parse(recorded[0].body);
  assert.equal(first.stream, true);
  assert.deepEqual(first.stream_options, { include_usage: true });
  assert.equal(first.model, 'gpt-test');
}

await runChecks({
  title: 'sdk_check',
  binary: mockPath,
  script,
  listening: /^orvex-mock-llm: listening (http:\/\/127\.0\.0\.1:\d+\/v1)$/,
  makeChecks: ([baseURL]) => {
    const client = new OpenAI({ apiKey: 'test-key', baseURL, maxRetries: 0, timeout: 30_000 });
    return [
      ['stream helper assembles the answer', () => checkStreamHelper(client)],
      ['raw stream chunks', () => checkRawChunks(client)],
      ['plain completion', () => checkPlainCompletion(client)],
      ['models list', () => checkModels(client)],
      ['429 is a RateLimitError', () => checkRateLimit(client)],
      ['cut stream fails', () => checkBrokenStream(client)],
      ['requests recorded', () => checkRecordedRequests(baseURL)],
    ];
  },
});
