import { describe, expect, it } from 'vitest';
import type { Conversation, Project } from '../state/types';
import { groupByProject } from './ready';

const project = (id: string, name: string, directory?: string): Project => ({
  id,
  name,
  created_at: 0,
  updated_at: 0,
  ...(directory ? { directory } : {}),
});
const chat = (id: string, projectId: string): Conversation => ({ id, title: id, messages: [], createdAt: 0, projectId, model: '' });

describe('ready placeholder grouping', () => {
  it('puts "default" first under its display name and keeps every conversation', () => {
    const groups = groupByProject(
      [project('p1', 'Work', '/w'), project('default', 'default', '/home')],
      [chat('a', 'p1'), chat('b', 'default'), chat('c', 'gone'), chat('d', '')],
      'Общее',
    );
    expect(groups.map((g) => [g.id, g.name, g.directory, g.conversations.map((c) => c.id)])).toEqual([
      ['default', 'Общее', '/home', ['b', 'd']],
      ['p1', 'Work', '/w', ['a']],
      ['gone', 'gone', '', ['c']],
    ]);
  });

  it('shows the default group even with no projects loaded', () => {
    expect(groupByProject([], [], 'General')).toEqual([{ id: 'default', name: 'General', directory: '', conversations: [] }]);
  });
});
