import { describe, expect, it } from 'vitest';

import { createI18n, translatorFor } from '../i18n';
import type { Block, ToolCall } from '../state/types';
import { groupBlocks, groupTitle, statusLine, subagentTitle, toolKind, toolLabel, type ContentItem } from './tools';

const ruT = translatorFor(createI18n('ru', false));
const enT = translatorFor(createI18n('en', false));

function call(id: string, name: string, status: ToolCall['status'] = 'done'): ToolCall {
  return { id, name, formatted: `${name} ${id}`, status };
}

// Builds the blocks and calls of a message from a compact script: a tool name per tool block,
// "#text" for a text block and "#plan" for the plan block.
function message(script: string[]): { blocks: Block[]; calls: ToolCall[] } {
  const blocks: Block[] = [];
  const calls: ToolCall[] = [];
  script.forEach((entry, i) => {
    if (entry === '#text') blocks.push({ kind: 'text', content: `t${i}` });
    else if (entry === '#plan') blocks.push({ kind: 'plan' });
    else {
      calls.push(call(`tc-${i}`, entry));
      blocks.push({ kind: 'tool', toolCallId: `tc-${i}` });
    }
  });
  return { blocks, calls };
}

// One short word per item so tables stay readable.
function shape(items: ContentItem[]): string[] {
  return items.map((item) => {
    switch (item.type) {
      case 'block':
        return item.block.kind;
      case 'tool':
        return `tool:${item.call.name}`;
      case 'subagent':
        return `subagent`;
      case 'group':
        return `${item.kind}x${item.calls.length}${item.open ? '' : ' closed'}`;
    }
  });
}

describe('groupBlocks', () => {
  it.each([
    ['four reads and an exec', ['read', 'read', 'read', 'read', 'exec'], ['filesx4 closed', 'tool:exec']],
    ['two file tools stay open', ['read', 'edit'], ['filesx2']],
    ['three mixed file tools', ['list', 'write', 'read'], ['filesx3 closed']],
    ['a single call alone', ['search'], ['tool:search']],
    ['web tools together', ['web_search', 'fetch', 'fetch'], ['webx3 closed']],
    ['unknown and MCP tools as "other"', ['recall', 'get_issue', 'plan'], ['otherx3 closed']],
    ['a change of kind starts a new run', ['read', 'exec', 'read'], ['tool:read', 'tool:exec', 'tool:read']],
    ['text between calls breaks the run', ['read', '#text', 'read'], ['tool:read', 'text', 'tool:read']],
    ['the plan block breaks the run', ['exec', '#plan', 'exec', 'exec'], ['tool:exec', 'plan', 'commandsx2']],
    ['ask and set_title stand alone', ['read', 'ask', 'read', 'set_title'], ['tool:read', 'tool:ask', 'tool:read', 'tool:set_title']],
    ['sub-agents get a card', ['read', 'read', 'subagent', 'subagent'], ['filesx2', 'subagent', 'subagent']],
    ['no blocks', [], []],
  ])('%s', (_, script, want) => {
    const { blocks, calls } = message(script);
    expect(shape(groupBlocks(blocks, calls))).toEqual(want);
  });

  it('keeps the calls of a group in order, with unique keys', () => {
    const { blocks, calls } = message(['#text', 'read', 'write', 'read', '#text', 'read']);
    const items = groupBlocks(blocks, calls);
    const group = items.find((i) => i.type === 'group');
    expect(group?.type === 'group' && group.calls.map((c) => c.id)).toEqual(['tc-1', 'tc-2', 'tc-3']);
    expect(new Set(items.map((i) => i.key)).size).toBe(items.length);
  });

  it('skips blocks whose call is missing without breaking the run', () => {
    const blocks: Block[] = [
      { kind: 'tool', toolCallId: 'a' },
      { kind: 'tool', toolCallId: 'lost' },
      { kind: 'tool', toolCallId: 'b' },
    ];
    expect(shape(groupBlocks(blocks, [call('a', 'read'), call('b', 'read')]))).toEqual(['filesx2']);
  });
});

describe('tool texts', () => {
  it.each([
    ['read', 'files', 'Прочитать файл'],
    ['write', 'files', 'Записать файл'],
    ['edit', 'files', 'Изменить файл'],
    ['list', 'files', 'Просмотр каталога'],
    ['exec', 'commands', 'Выполнить команду'],
    ['search', 'search', 'Поиск по проекту'],
    ['web_search', 'web', 'Веб-поиск'],
    ['fetch', 'web', 'Запрос URL'],
    ['subagent', 'other', 'Запуск субагента'],
    ['plan', 'other', 'План'],
    ['ask', 'other', 'Уточнение у пользователя'],
    ['recall', 'other', 'Вспоминаю контекст'],
    ['set_title', 'other', 'set_title'],
    ['mcp_query', 'other', 'mcp_query'],
    ['toString', 'other', 'toString'],
  ])('%s is %s, labelled %j', (name, kind, label) => {
    expect(toolKind(name)).toBe(kind);
    expect(toolLabel(ruT, name)).toBe(label);
  });

  it.each([
    ['files', 4, 'Файлы: 4 действия', 'Files: 4 actions'],
    ['files', 2, 'Файлы: 2 действия', 'Files: 2 actions'],
    ['files', 11, 'Файлы: 11 действий', 'Files: 11 actions'],
    ['search', 3, 'Поиск: 3', 'Search: 3'],
    ['commands', 5, 'Команды: 5', 'Commands: 5'],
    ['web', 2, 'Веб: 2', 'Web: 2'],
    ['other', 7, 'Инструменты: 7', 'Tools: 7'],
  ] as const)('group %s of %i', (kind, count, wantRu, wantEn) => {
    expect(groupTitle(ruT, kind, count)).toBe(wantRu);
    expect(groupTitle(enT, kind, count)).toBe(wantEn);
  });

  it.each([
    ['subagent research the API', 'research the API'],
    ['  subagent   coder: fix the test ', 'coder: fix the test'],
    ['review the diff', 'review the diff'],
    ['subagent', 'Задача субагента'],
    ['', 'Задача субагента'],
    ['subagents are many', 'subagents are many'],
  ])('sub-agent card %j is titled %j', (formatted, want) => {
    expect(subagentTitle(ruT, formatted)).toBe(want);
  });
});

describe('statusLine', () => {
  const calls = [call('tc-1', 'read', 'running'), call('tc-2', 'exec', 'running'), call('tc-3', 'set_title', 'running')];
  it.each([
    ['nothing goes on', { awaitingConfirmation: false, running: false, toolCalls: calls }, null],
    ['a confirmation waits', { awaitingConfirmation: true, running: true, toolCalls: calls }, 'Жду подтверждения'],
    ['the newest running tool, skipping set_title', { awaitingConfirmation: false, running: true, toolCalls: calls }, 'Выполняю: Выполнить команду'],
    ['only ask runs', { awaitingConfirmation: false, running: true, toolCalls: [call('a', 'ask', 'running')] }, 'Думаю'],
    ['every tool finished', { awaitingConfirmation: false, running: true, toolCalls: [call('a', 'read')] }, 'Думаю'],
    ['an MCP tool runs', { awaitingConfirmation: false, running: true, toolCalls: [call('a', 'find_docs', 'running')] }, 'Выполняю: find_docs'],
  ])('%s', (_, input, want) => {
    expect(statusLine(ruT, input)).toBe(want);
  });
});
