// Drives orvex-mock-gigachat with the official GigaChat SDK (npm "gigachat"): if the SDK can get a
// token from the mock, read its plain and streamed answers with function calls, usage and model
// list, renew a token the mock revoked and tell its errors apart, tests built on the mock exercise
// the format the real service speaks.
//
//   node tests/protocol/gigachat_sdk_check.mjs /path/to/orvex-mock-gigachat
import assert from 'node:assert/strict';

import { runChecks } from './mock_harness.mjs';

const mockPath = process.argv[2];
if (!mockPath) {
  console.error('usage: node gigachat_sdk_check.mjs /path/to/orvex-mock-gigachat');
  process.exit(2);
}

// The SDK takes defaults from GIGACHAT_* variables (a developer's own access token among them),
// and axios honours proxy variables: neither may steer a check of a local mock.
for (const name of Object.keys(process.env)) {
  if (name.startsWith('GIGACHAT_')) delete process.env[name];
}
process.env.NO_PROXY = [process.env.NO_PROXY, '127.0.0.1'].filter(Boolean).join(',');

let GigaChat;
let AuthenticationError;
let ResponseError;
try {
  ({ default: GigaChat } = await import('gigachat'));
  ({ AuthenticationError, ResponseError } = await import('gigachat/exceptions'));
} catch (err) {
  console.error(`gigachat_sdk_check: cannot load the gigachat SDK (run \`npm ci\` in ${import.meta.dirname}): ${err.message}`);
  process.exit(1);
}

const authKey = Buffer.from('mock-client-id:mock-secret').toString('base64');
const scope = 'GIGACHAT_API_B2B';

const functions = [
  {
    name: 'read',
    description: 'Reads a file',
    parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
  },
];

const script = {
  auth_key: authKey,
  scope,
  replies: [
    {
      type: 'chat',
      content: '',
      function_call: { name: 'read', arguments: { path: 'a.txt' } },
      finish_reason: 'function_call',
      usage: { prompt_tokens: 40, completion_tokens: 12, precached_prompt_tokens: 8 },
    },
    {
      type: 'stream',
      events: [
        { content: 'Reading ' },
        { content: 'the file.' },
        { function_call: { name: 'read', arguments: { path: 'b.txt' } }, finish_reason: 'function_call' },
      ],
      usage: { prompt_tokens: 50, completion_tokens: 7 },
    },
    { type: 'chat', content: 'It says hello.', usage: { prompt_tokens: 60, completion_tokens: 4 } },
    { type: 'error', status: 429, body: { status: 429, message: 'Too Many Requests' } },
  ],
  models: ['GigaChat-2', 'GigaChat-2-Max', 'Embeddings'],
};

// A tool round trip as the product sends it: the function result names its function.
const conversation = [
  { role: 'user', content: 'What does a.txt say?' },
  { role: 'assistant', content: '', function_call: { name: 'read', arguments: { path: 'a.txt' } } },
  { role: 'function', name: 'read', content: JSON.stringify({ result: 'hello' }) },
];

function newClient(mock, overrides = {}) {
  return new GigaChat({
    credentials: authKey,
    scope,
    baseUrl: mock.baseUrl,
    authUrl: mock.authUrl,
    model: 'GigaChat-2',
    timeout: 30,
    ...overrides,
  });
}

function assertFrame(obj, where) {
  assert.equal(obj.object, 'chat.completion', where);
  assert.equal(obj.model, 'GigaChat-2', where);
  assert.ok(Number.isInteger(obj.created), `${where}: created ${obj.created}`);
  assert.ok(Math.abs(obj.created - Date.now() / 1000) < 24 * 3600, `${where}: created is Unix seconds`);
}

async function checkPlainChat(client) {
  const completion = await client.chat({ messages: [conversation[0]], functions, function_call: 'auto' });
  assertFrame(completion, 'completion');
  assert.equal(completion.choices.length, 1);
  const choice = completion.choices[0];
  assert.equal(choice.index, 0);
  assert.equal(choice.finish_reason, 'function_call');
  assert.equal(choice.message.role, 'assistant');
  assert.equal(choice.message.content, '');
  // Arguments travel as a JSON object, not as the text of one.
  assert.deepEqual(choice.message.function_call, { name: 'read', arguments: { path: 'a.txt' } });
  assert.equal(typeof choice.message.functions_state_id, 'string');
  assert.deepEqual(completion.usage, {
    prompt_tokens: 40,
    completion_tokens: 12,
    precached_prompt_tokens: 8,
    total_tokens: 52,
  });
  // What the SDK kept from the token exchange.
  assert.equal(client._accessToken.access_token, 'tok-1');
  assert.ok(client._accessToken.expires_at > Date.now(), 'expires_at is Unix milliseconds ahead');
}

async function checkStream(client) {
  const chunks = [];
  for await (const chunk of client.stream({ messages: conversation, functions, function_call: 'auto' })) {
    chunks.push(chunk);
  }
  assert.equal(chunks.length, 3);
  chunks.forEach((c, i) => {
    assertFrame(c, `chunk ${i}`);
    assert.equal(c.choices.length, 1);
    assert.equal(c.choices[0].index, 0);
    assert.equal(c.choices[0].delta.role, 'assistant');
  });
  assert.equal(chunks.map((c) => c.choices[0].delta.content ?? '').join(''), 'Reading the file.');
  const last = chunks.at(-1);
  assert.deepEqual(last.choices[0].delta.function_call, { name: 'read', arguments: { path: 'b.txt' } });
  assert.equal(last.choices[0].finish_reason, 'function_call');
  // Usage comes once, on the chunk that ends the answer.
  assert.deepEqual(last.usage, { prompt_tokens: 50, completion_tokens: 7, precached_prompt_tokens: 0, total_tokens: 57 });
  for (const c of chunks.slice(0, -1)) {
    assert.equal(c.usage, undefined);
    assert.equal(c.choices[0].finish_reason, undefined);
    assert.equal(c.choices[0].delta.function_call, undefined);
  }
}

async function checkRevokedToken(client, mock) {
  const res = await fetch(new URL('/_mock/revoke', mock.baseUrl), { method: 'POST' });
  assert.equal(res.status, 200);
  // The SDK takes the 401 for an AuthenticationError, drops its token, gets a new one and asks again.
  const completion = await client.chat({ messages: conversation });
  assert.equal(completion.choices[0].message.content, 'It says hello.');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.equal(client._accessToken.access_token, 'tok-2');
}

async function checkModels(client) {
  const models = await client.getModels();
  assert.equal(models.object, 'list');
  assert.deepEqual(
    models.data.map((m) => [m.id, m.object, m.type]),
    [
      ['GigaChat-2', 'model', 'chat'],
      ['GigaChat-2-Max', 'model', 'chat'],
      ['Embeddings', 'model', 'embedder'],
    ],
  );
  for (const m of models.data) assert.equal(typeof m.owned_by, 'string');
}

async function checkErrors(client, mock) {
  await assert.rejects(client.chat({ messages: conversation }), (err) => {
    assert.ok(err instanceof ResponseError && !(err instanceof AuthenticationError), `got ${err?.name}: ${err}`);
    assert.equal(err.response.status, 429);
    assert.deepEqual(err.response.data, { status: 429, message: 'Too Many Requests' });
    return true;
  });
  // A scope the key does not hold fails the token exchange the way the service does.
  await assert.rejects(newClient(mock, { scope: 'GIGACHAT_API_CORP' }).chat({ messages: conversation }), (err) => {
    assert.ok(err instanceof ResponseError && !(err instanceof AuthenticationError), `got ${err?.name}: ${err}`);
    assert.equal(err.response.status, 400);
    assert.equal(err.response.data.code, 7);
    assert.match(err.response.data.message, /scope/);
    return true;
  });
  const wrongKey = Buffer.from('someone:else').toString('base64');
  await assert.rejects(newClient(mock, { credentials: wrongKey }).getModels(), (err) => {
    assert.ok(err instanceof AuthenticationError, `got ${err?.name}: ${err}`);
    assert.equal(err.response.status, 401);
    return true;
  });
}

async function checkRecordedRequests(mock) {
  const res = await fetch(new URL('/_mock/requests', mock.baseUrl));
  assert.equal(res.status, 200);
  const recorded = await res.json();
  assert.deepEqual(
    recorded.map((r) => `${r.method} ${r.path}`),
    [
      'POST /api/v2/oauth',
      'POST /api/v1/chat/completions',
      'POST /api/v1/chat/completions',
      'POST /api/v1/chat/completions', // refused: the token was revoked
      'POST /api/v2/oauth',
      'POST /api/v1/chat/completions',
      'GET /api/v1/models',
      'POST /api/v1/chat/completions',
      'POST /api/v2/oauth', // another scope
      'POST /api/v2/oauth', // another key
    ],
  );
  const [token] = recorded;
  assert.equal(token.headers.authorization, `Basic ${authKey}`);
  assert.match(token.headers.rquid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(token.headers['content-type'], /^application\/x-www-form-urlencoded/);
  assert.equal(token.body, `scope=${scope}`);

  const bearers = recorded.filter((r) => r.path.startsWith('/api/v1/')).map((r) => r.headers.authorization);
  assert.deepEqual(bearers, ['Bearer tok-1', 'Bearer tok-1', 'Bearer tok-1', 'Bearer tok-2', 'Bearer tok-2', 'Bearer tok-2']);

  const plain = JSON.parse(recorded[1].body);
  assert.equal(plain.model, 'GigaChat-2');
  assert.equal(plain.function_call, 'auto');
  assert.deepEqual(plain.functions, functions);
  assert.equal(plain.stream, undefined);
  const streamed = JSON.parse(recorded[2].body);
  assert.equal(streamed.stream, true);
  assert.deepEqual(streamed.messages, conversation);
}

await runChecks({
  title: 'gigachat_sdk_check',
  binary: mockPath,
  script,
  listening: /^orvex-mock-gigachat: listening (http:\/\/127\.0\.0\.1:\d+\/api\/v1) (http:\/\/127\.0\.0\.1:\d+\/api\/v2\/oauth)$/,
  makeChecks: ([baseUrl, authUrl]) => {
    const mock = { baseUrl, authUrl };
    const client = newClient(mock);
    return [
      ['token exchange and plain chat with a function call', () => checkPlainChat(client)],
      ['streamed answer with a function call and usage', () => checkStream(client)],
      ['a revoked token is renewed', () => checkRevokedToken(client, mock)],
      ['models list', () => checkModels(client)],
      ['errors: 429, unheld scope, wrong key', () => checkErrors(client, mock)],
      ['requests recorded', () => checkRecordedRequests(mock)],
    ];
  },
});
