// Groups the store's conversations under their projects for the ready placeholder.
import type { Conversation, Project } from '../state/types';

export interface ProjectGroup {
  id: string;
  name: string;
  directory: string;
  conversations: Conversation[];
}

// Projects in the store's order with "default" first; a conversation whose project the list
// lacks still shows, under a group named by its project id, rather than vanishing.
export function groupByProject(projects: Project[], conversations: Conversation[], defaultName: string): ProjectGroup[] {
  const groups = new Map<string, ProjectGroup>();
  const add = (id: string, name: string, directory: string): ProjectGroup => {
    let group = groups.get(id);
    if (!group) {
      group = { id, name, directory, conversations: [] };
      groups.set(id, group);
    }
    return group;
  };
  add('default', defaultName, projects.find((p) => p.id === 'default')?.directory ?? '');
  for (const p of projects) if (p.id !== 'default') add(p.id, p.name || p.id, p.directory ?? '');
  for (const c of conversations) {
    const id = c.projectId || 'default';
    (groups.get(id) ?? add(id, id, '')).conversations.push(c);
  }
  return [...groups.values()];
}
