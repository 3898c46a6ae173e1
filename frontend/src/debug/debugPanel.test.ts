import { describe, expect, it } from 'vitest';

import { createLatest, dumpMethod, dumpState, errorState, isDebugTab } from './debugPanel';

describe('dumpState', () => {
  it.each<[string, unknown, ReturnType<typeof dumpState>]>([
    ['a JSON text of a list, indented', '[{"role":"user","content":"hi"}]', { kind: 'text', text: '[\n  {\n    "role": "user",\n    "content": "hi"\n  }\n]' }],
    ['an already indented JSON text, unchanged', '{\n  "a": 1\n}', { kind: 'text', text: '{\n  "a": 1\n}' }],
    ['the no-session object as a text', '{"error": "no active session"}', { kind: 'text', text: '{\n  "error": "no active session"\n}' }],
    ['a decoded object', { error: 'no active session' }, { kind: 'text', text: '{\n  "error": "no active session"\n}' }],
    ['a decoded list', [1, 2], { kind: 'text', text: '[\n  1,\n  2\n]' }],
    ['a rendering that is not JSON, as it came', '## Working memory\n  - file: a.ts\n', { kind: 'text', text: '## Working memory\n  - file: a.ts\n' }],
    ['a text that parses as a JSON number, as it came', ' 42 ', { kind: 'text', text: ' 42 ' }],
    ['a JSON string literal, as it came', '"x"', { kind: 'text', text: '"x"' }],
    ['an empty text', '', { kind: 'empty' }],
    ['white space', ' \n\t', { kind: 'empty' }],
    ['an empty JSON list (no session)', '[]', { kind: 'empty' }],
    ['an empty JSON object', '{ }', { kind: 'empty' }],
    ['JSON null', 'null', { kind: 'empty' }],
    ['null', null, { kind: 'empty' }],
    ['undefined', undefined, { kind: 'empty' }],
    ['a decoded empty list', [], { kind: 'empty' }],
    ['a number', 7, { kind: 'text', text: '7' }],
  ])('%s', (_name, answer, want) => {
    expect(dumpState(answer)).toEqual(want);
  });
});

describe('errorState', () => {
  it.each<[string, unknown, string]>([
    ['an Error', new Error('timeout: DumpContext'), 'timeout: DumpContext'],
    ['a text', 'bridge closed', 'bridge closed'],
    ['an object', { code: 5 }, '{"code":5}'],
    ['an Error without a message', new Error(''), 'unknown error'],
    ['nothing', undefined, 'unknown error'],
  ])('%s', (_name, err, error) => {
    expect(errorState(err)).toEqual({ kind: 'error', error });
  });
});

describe('tabs', () => {
  it.each([
    ['context', 'DumpContext'],
    ['memory', 'DumpWorkingMemory'],
    ['blocks', 'DumpBlocks'],
  ] as const)('%s asks %s', (tab, method) => {
    expect(isDebugTab(tab)).toBe(true);
    expect(dumpMethod(tab)).toBe(method);
  });

  it('knows no other tab', () => {
    expect(isDebugTab('stats')).toBe(false);
    expect(isDebugTab('')).toBe(false);
  });
});

describe('createLatest', () => {
  it('lets only the latest request land', () => {
    const latest = createLatest();
    const first = latest.begin();
    expect(latest.isCurrent(first)).toBe(true);
    const second = latest.begin();
    expect(latest.isCurrent(first)).toBe(false);
    expect(latest.isCurrent(second)).toBe(true);
  });
});
