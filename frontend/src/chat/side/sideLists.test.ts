import { describe, expect, it } from 'vitest';

import type { Conversation, Project } from '../../state/types';
import {
  allChats,
  canSubmitProject,
  chatEntries,
  chooserAnswer,
  chooserFailure,
  fieldsOf,
  filterConversations,
  listedProjects,
  matchesSearch,
  openConversationSteps,
  projectConversations,
  projectMenuItems,
  projectPatch,
  projectRowClick,
  submitError,
} from './sideLists';

const day = 86_400_000;
const midnight = Date.UTC(2026, 11, 16);
const now = midnight + 15 * 3_600_000;

const conv = (id: string, title: string, projectId: string, createdAt: number): Conversation => ({
  id,
  title,
  projectId,
  createdAt,
  messages: [],
  model: '',
});

const project = (id: string, name: string, extra: Partial<Project> = {}): Project => ({
  id,
  name,
  created_at: 0,
  updated_at: 0,
  ...extra,
});

describe('search filter', () => {
  it.each([
    ['Отчёт за квартал', 'отчёт', true],
    ['Отчёт за квартал', 'КВАРТАЛ', true],
    ['Deploy Notes', 'deploy n', true],
    ['Deploy Notes', '  notes  ', true],
    ['Deploy Notes', 'notez', false],
    ['Чат 1', '', true],
    ['Чат 1', '   ', true],
    ['', 'a', false],
    ['a.b*c', '.b*', true],
  ] as const)('title %j with query %j matches: %s', (title, query, want) => {
    expect(matchesSearch(title, query)).toBe(want);
  });

  it('keeps the order of the matching entries', () => {
    const list = [conv('1', 'Alpha plan', 'default', 3), conv('2', 'beta', 'default', 2), conv('3', 'PLAN b', 'p', 1)];
    expect(filterConversations(list, 'plan').map((c) => c.id)).toEqual(['1', '3']);
  });
});

describe('listed projects', () => {
  it('leaves out the shared project and keeps the stored order', () => {
    const projects = [project('p2', 'Zeta'), project('default', 'Общее'), project('p1', 'Alpha')];
    expect(listedProjects(projects).map((p) => p.id)).toEqual(['p2', 'p1']);
  });

  it.each([
    [false, false, { switchTo: true, expanded: true }],
    [false, true, { switchTo: true, expanded: true }],
    [true, false, { switchTo: false, expanded: true }],
    [true, true, { switchTo: false, expanded: false }],
  ] as const)('row click when active %s and open %s', (active, open, want) => {
    expect(projectRowClick(active, open)).toEqual(want);
  });

  it.each([
    ['default', ['edit']],
    ['p1', ['edit', 'delete']],
  ] as const)('menu of %s offers %j', (id, want) => {
    expect(projectMenuItems({ id })).toEqual(want);
  });
});

describe('a project\'s conversations', () => {
  const list = [
    conv('old', 'Old', 'p1', now - 10 * day),
    conv('other', 'Other', 'p2', now),
    conv('new', 'New', 'p1', now - 1000),
    conv('nan', 'Broken time', 'p1', Number.NaN),
    conv('tie', 'Tie', 'p1', now - 1000),
  ];

  it('lists only that project, newest first, equal times in list order, bad times last', () => {
    expect(projectConversations(list, 'p1').map((c) => c.id)).toEqual(['new', 'tie', 'old', 'nan']);
    expect(projectConversations(list, 'p3')).toEqual([]);
  });

  it('applies the search', () => {
    expect(projectConversations(list, 'p1', 'o').map((c) => c.id)).toEqual(['old', 'nan']);
  });
});

describe('all chats', () => {
  const list = [
    conv('a', 'Сегодняшний', 'default', midnight + 2 * 3_600_000),
    conv('b', 'Позавчерашний', 'p1', now - 3 * day),
    conv('c', 'Давний', 'p2', now - 10 * day),
  ];

  it('groups every project\'s conversations by UTC day', () => {
    const listing = allChats(list, '', now);
    expect(listing.emptyKey).toBeNull();
    expect(listing.groups.map((g) => [g.labelKey, g.items.map((c) => c.id)])).toEqual([
      ['sidebar.groups.today', ['a']],
      ['sidebar.groups.week', ['b']],
      ['sidebar.groups.earlier', ['c']],
    ]);
  });

  it('hides the groups the search empties', () => {
    const listing = allChats(list, 'давн', now);
    expect(listing.groups.map((g) => g.key)).toEqual(['earlier']);
  });

  it.each([
    [[], '', 'sidebar.noChats'],
    [[], '  ', 'sidebar.noChats'],
    [list, 'zzz', 'sidebar.nothingFound'],
  ] as const)('empty listing %#: %s', (items, query, want) => {
    const listing = allChats(items, query, now);
    expect(listing.groups).toEqual([]);
    expect(listing.emptyKey).toBe(want);
  });
});

describe('opening a conversation', () => {
  it.each([
    [{ id: 'c2', projectId: 'default' }, 'default', 'c1', 'chat', { switchProject: null, switchConversation: true, backToChat: false }],
    [{ id: 'c1', projectId: 'default' }, 'default', 'c1', 'chat', { switchProject: null, switchConversation: false, backToChat: false }],
    [{ id: 'c1', projectId: 'default' }, 'default', 'c1', 'usage', { switchProject: null, switchConversation: false, backToChat: true }],
    [{ id: 'c2', projectId: 'p1' }, 'default', 'c1', 'chat', { switchProject: 'p1', switchConversation: true, backToChat: false }],
    [{ id: 'c1', projectId: 'default' }, 'p1', 'c1', 'settings', { switchProject: 'default', switchConversation: true, backToChat: true }],
    [{ id: 'c3', projectId: '' }, 'p1', null, 'chat', { switchProject: 'default', switchConversation: true, backToChat: false }],
    [{ id: 'c3', projectId: 'p1' }, 'p1', null, 'designsystem', { switchProject: null, switchConversation: true, backToChat: true }],
  ] as const)('%j with project %s, conversation %s, view %s', (target, projectId, conversationId, view, want) => {
    expect(openConversationSteps(target, { projectId, conversationId, view })).toEqual(want);
  });
});

describe('project dialog', () => {
  it.each([
    [{ name: 'X', directory: '', instructions: '' }, false, true],
    [{ name: '  ', directory: '/tmp', instructions: 'x' }, false, false],
    [{ name: '', directory: '', instructions: '' }, false, false],
    [{ name: 'X', directory: '', instructions: '' }, true, false],
  ] as const)('fields %j busy %s can submit: %s', (fields, busy, want) => {
    expect(canSubmitProject(fields, busy)).toBe(want);
  });

  const original = project('p1', 'Site', { directory: '/srv/site', instructions: 'Be brief' });

  it.each([
    ['nothing changed', { name: 'Site', directory: '/srv/site', instructions: 'Be brief', isolateCommands: false }, {}],
    ['blanks around name and path only', { name: ' Site ', directory: ' /srv/site ', instructions: 'Be brief', isolateCommands: false }, {}],
    ['renamed', { name: 'Site 2', directory: '/srv/site', instructions: 'Be brief', isolateCommands: false }, { name: 'Site 2' }],
    ['directory cleared', { name: 'Site', directory: '', instructions: 'Be brief', isolateCommands: false }, { directory: '' }],
    [
      'all changed',
      { name: 'New', directory: '/home/u/new', instructions: '', isolateCommands: true },
      { name: 'New', directory: '/home/u/new', instructions: '', isolate_commands: true },
    ],
    ['instructions keep their blanks', { name: 'Site', directory: '/srv/site', instructions: 'Be brief ', isolateCommands: false }, { instructions: 'Be brief ' }],
    ['isolation turned on', { name: 'Site', directory: '/srv/site', instructions: 'Be brief', isolateCommands: true }, { isolate_commands: true }],
  ] as const)('patch when %s', (_, edited, want) => {
    expect(projectPatch(original, edited)).toEqual(want);
  });

  it('sends isolation turned off for a project that had it, and nothing when it stays on', () => {
    const isolated = project('p3', 'Box', { isolate_commands: true });
    expect(fieldsOf(isolated).isolateCommands).toBe(true);
    expect(projectPatch(isolated, { name: 'Box', directory: '', instructions: '', isolateCommands: true })).toEqual({});
    expect(projectPatch(isolated, { name: 'Box', directory: '', instructions: '', isolateCommands: false })).toEqual({ isolate_commands: false });
  });

  it('treats absent fields of the stored project as empty', () => {
    expect(projectPatch(project('p2', 'Bare'), { name: 'Bare', directory: '', instructions: '', isolateCommands: false })).toEqual({});
    expect(projectPatch(project('p2', 'Bare'), { name: 'Bare', directory: '/d', instructions: '', isolateCommands: false })).toEqual({ directory: '/d' });
  });

  it.each([
    ['/home/u/site', { kind: 'chosen', path: '/home/u/site' }],
    ['', { kind: 'cancelled' }],
    [null, { kind: 'cancelled' }],
  ] as const)('chooser answer %j', (answer, want) => {
    expect(chooserAnswer(answer)).toEqual(want);
  });

  it.each([
    [new Error('SelectDirectory: not available in browser mode'), { kind: 'unavailable' }],
    ['not available in browser mode', { kind: 'unavailable' }],
    [new Error('dialog failed'), { kind: 'failed', message: 'dialog failed' }],
  ] as const)('chooser failure %#', (err, want) => {
    expect(chooserFailure(err)).toEqual(want);
  });

  it.each([
    [undefined, null],
    [null, null],
    ['', null],
    ['project p9 not found', 'project p9 not found'],
  ] as const)('action result %j gives error %j', (result, want) => {
    expect(submitError(result)).toBe(want);
  });
});

describe('chatEntries', () => {
  const c = (id: string, title: string, extra: Partial<Conversation> = {}): Conversation => ({
    id,
    title,
    messages: [],
    createdAt: 5,
    projectId: 'default',
    model: '',
    ...extra,
  });
  const base = [c('a', 'Первый'), c('b', 'Второй'), c('d', 'Третий')];
  const first = chatEntries(base, []);

  it('keeps only what the panel shows', () => {
    expect(first).toEqual([
      { id: 'a', title: 'Первый', projectId: 'default', createdAt: 5 },
      { id: 'b', title: 'Второй', projectId: 'default', createdAt: 5 },
      { id: 'd', title: 'Третий', projectId: 'default', createdAt: 5 },
    ]);
  });

  it('gives back the previous array when only messages or the model changed', () => {
    const streamed = [c('a', 'Первый', { messages: [{ id: 'm', role: 'assistant', text: 'x', createdAt: 0 }] }), base[1]!, c('d', 'Третий', { model: 'm' })];
    expect(chatEntries(streamed, first)).toBe(first);
  });

  it.each([
    ['a title', [base[0]!, c('b', 'Новое'), base[2]!], ['a', 'd']],
    ['a project', [base[0]!, c('b', 'Второй', { projectId: 'p1' }), base[2]!], ['a', 'd']],
    ['a creation time', [base[0]!, c('b', 'Второй', { createdAt: 9 }), base[2]!], ['a', 'd']],
    ['a deleted conversation', [base[0]!, base[2]!], ['a', 'd']],
    ['a new conversation', [c('n', 'Новый'), ...base], ['a', 'b', 'd']],
  ])('a change of %s gives a new array that reuses the unchanged entries', (_name, next, reused) => {
    const entries = chatEntries(next, first);
    expect(entries).not.toBe(first);
    expect(entries.map((e) => e.id)).toEqual(next.map((x) => x.id));
    expect(entries.map((e) => e.title)).toEqual(next.map((x) => x.title));
    for (const e of entries) {
      const old = first.find((o) => o.id === e.id);
      if (reused.includes(e.id)) expect(e).toBe(old);
      else expect(e).not.toBe(old);
    }
  });
});
