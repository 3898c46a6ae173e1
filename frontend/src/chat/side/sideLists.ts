// What the side panel lists and the decisions behind its buttons and the project dialog. Pure:
// the clock and the records are passed in.
import { groupByDay, type DayGroup } from '../../lib/days';
import { defaultProjectId } from '../../lib/names';
import type { Conversation, Project } from '../../state/types';

export { defaultProjectId };

// Case-insensitive substring of the title; a blank query matches everything.
export function matchesSearch(title: string, query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  if (q === '') return true;
  return title.toLocaleLowerCase().includes(q);
}

export function filterConversations<T extends { title: string }>(items: readonly T[], query: string): T[] {
  return items.filter((c) => matchesSearch(c.title, query));
}

// The shared project has no row of its own: its conversations are the ones under "all chats".
export function listedProjects(projects: readonly Project[]): Project[] {
  return projects.filter((p) => p.id !== defaultProjectId);
}

// What the side panel shows of a conversation. A streamed token changes none of it, so the panel
// keeps these and renders again only when one of them changes.
export interface ChatEntry {
  id: string;
  title: string;
  projectId: string;
  createdAt: number;
}

function sameEntry(a: ChatEntry, b: ChatEntry): boolean {
  return a.id === b.id && a.title === b.title && a.projectId === b.projectId && Object.is(a.createdAt, b.createdAt);
}

// The entries of the conversations, in their order. Returns `previous` itself when nothing it
// holds changed, and reuses the unchanged entries otherwise, so the rows of the others keep
// their props.
export function chatEntries(conversations: readonly ChatEntry[], previous: readonly ChatEntry[]): readonly ChatEntry[] {
  if (
    conversations.length === previous.length &&
    conversations.every((c, i) => sameEntry(c, previous[i]!))
  ) {
    return previous;
  }
  const known = new Map(previous.map((e) => [e.id, e]));
  return conversations.map((c) => {
    const old = known.get(c.id);
    return old && sameEntry(c, old) ? old : { id: c.id, title: c.title, projectId: c.projectId, createdAt: c.createdAt };
  });
}

// A project's conversations, newest first; equal times keep the list's order.
export function projectConversations<T extends Pick<Conversation, 'projectId' | 'title' | 'createdAt'>>(
  conversations: readonly T[],
  projectId: string,
  query = '',
): T[] {
  return filterConversations(
    conversations.filter((c) => c.projectId === projectId),
    query,
  )
    .map((c, index) => ({ c, index }))
    .sort((a, b) => timeKey(b.c.createdAt) - timeKey(a.c.createdAt) || a.index - b.index)
    .map((e) => e.c);
}

function timeKey(ms: number): number {
  return Number.isFinite(ms) ? ms : -Infinity;
}

export interface ChatListing<T = Conversation> {
  groups: DayGroup<T>[];
  emptyKey: string | null; // the text shown instead of the groups, or null when there are some
}

// "All chats" holds every conversation of every project, by creation day.
export function allChats<T extends Pick<Conversation, 'title' | 'createdAt'>>(
  conversations: readonly T[],
  query: string,
  now: number,
): ChatListing<T> {
  const groups = groupByDay(filterConversations(conversations, query), now);
  if (groups.length > 0) return { groups, emptyKey: null };
  return { groups, emptyKey: query.trim() === '' ? 'sidebar.noChats' : 'sidebar.nothingFound' };
}

export type ProjectMenuItem = 'edit' | 'delete';

export function projectMenuItems(project: Pick<Project, 'id'>): ProjectMenuItem[] {
  return project.id === defaultProjectId ? ['edit'] : ['edit', 'delete'];
}

export interface OpenSteps {
  switchProject: string | null; // the project to make active first, when it is not already
  switchConversation: boolean; // false for the open conversation: switching would stop its run
  backToChat: boolean;
}

// Opening a conversation of another project makes that project active first: the working
// directory and the file tools follow the active project, and a run there must see its own.
export function openConversationSteps(
  target: Pick<Conversation, 'id' | 'projectId'>,
  active: { projectId: string; conversationId: string | null; view: string },
): OpenSteps {
  const project = target.projectId === '' ? defaultProjectId : target.projectId;
  const switchProject = project === active.projectId ? null : project;
  return {
    switchProject,
    // Switching the project leaves the back end with no open conversation.
    switchConversation: switchProject !== null || target.id !== active.conversationId,
    backToChat: active.view !== 'chat',
  };
}

export interface ProjectFields {
  name: string;
  directory: string;
  instructions: string;
  isolateCommands: boolean;
}

export function fieldsOf(project: Project | null): ProjectFields {
  return {
    name: project?.name ?? '',
    directory: project?.directory ?? '',
    instructions: project?.instructions ?? '',
    isolateCommands: project?.isolate_commands === true,
  };
}

// The name and directory lose surrounding blanks; the instructions are the user's text as typed.
export function cleanFields(fields: ProjectFields): ProjectFields {
  return { ...fields, name: fields.name.trim(), directory: fields.directory.trim() };
}

export function canSubmitProject(fields: Pick<ProjectFields, 'name'>, busy: boolean): boolean {
  return !busy && fields.name.trim() !== '';
}

// An UpdateProject patch, in the back end's field names.
export type ProjectPatch = {
  name?: string;
  directory?: string;
  instructions?: string;
  isolate_commands?: boolean;
};

// Only the fields the user changed, so an edit never overwrites what it did not touch.
export function projectPatch(original: Project, edited: ProjectFields): ProjectPatch {
  const was = fieldsOf(original);
  const now = cleanFields(edited);
  const patch: ProjectPatch = {};
  for (const key of ['name', 'directory', 'instructions'] as const) {
    if (now[key] !== was[key]) patch[key] = now[key];
  }
  if (now.isolateCommands !== was.isolateCommands) patch.isolate_commands = now.isolateCommands;
  return patch;
}

export type ChooserOutcome =
  | { kind: 'chosen'; path: string }
  | { kind: 'cancelled' }
  | { kind: 'unavailable' } // no native chooser (browser mode): the path is typed instead
  | { kind: 'failed'; message: string };

const notInBrowserMode = 'not available in browser mode';

export function errorText(err: unknown): string {
  if (err instanceof Error && err.message !== '') return err.message;
  if (typeof err === 'string' && err !== '') return err;
  return String(err);
}

export function chooserAnswer(answer: unknown): ChooserOutcome {
  if (typeof answer !== 'string' || answer === '') return { kind: 'cancelled' };
  return { kind: 'chosen', path: answer };
}

export function chooserFailure(err: unknown): ChooserOutcome {
  const message = errorText(err);
  return message.includes(notInBrowserMode) ? { kind: 'unavailable' } : { kind: 'failed', message };
}

// What a create or update action resolved to: an error text means it failed.
export function submitError(result: unknown): string | null {
  return typeof result === 'string' && result !== '' ? result : null;
}

// A click on a project row makes it active and shows its conversations; on the active project
// it only opens or closes the list.
export function projectRowClick(isActive: boolean, expanded: boolean): { switchTo: boolean; expanded: boolean } {
  return isActive ? { switchTo: false, expanded: !expanded } : { switchTo: true, expanded: true };
}
