// The side panel: search, the projects with their conversations, every conversation by day, and
// the buttons to the other views. What is listed is decided in sideLists.ts; this renders it and
// wires the store's actions. Project dialogs and the MCP list open from here.
import {
  BarChart3,
  Bug,
  ChevronDown,
  ChevronRight,
  FolderPlus,
  MoreHorizontal,
  Palette,
  Plus,
  Plug,
  Search,
  Settings,
  Trash2,
  X,
} from 'lucide-react';
import { AlertDialog, DropdownMenu, Popover } from 'radix-ui';
import { memo, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { conversationTitle, projectName } from '../../lib/names';
import { useApp, useAppStore } from '../../state/context';
import type { Project } from '../../state/types';
import { McpList } from './McpList';
import { ProjectDialog } from './ProjectDialog';
import {
  allChats,
  chatEntries,
  defaultProjectId,
  listedProjects,
  openConversationSteps,
  projectConversations,
  projectMenuItems,
  projectPatch,
  projectRowClick,
  submitError,
  type ChatEntry,
  type ProjectFields,
} from './sideLists';
import './side.css';

function Section({ title, open, onToggle, actions, children }: { title: string; open: boolean; onToggle: () => void; actions?: ReactNode; children: ReactNode }) {
  return (
    <section className="side-section">
      <div className="side-section-head">
        <button type="button" className="side-section-toggle" aria-expanded={open} onClick={onToggle}>
          {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          {title}
        </button>
        {actions}
      </div>
      {open && children}
    </section>
  );
}

const noEntries: readonly ChatEntry[] = [];

// The panel's view of the conversations: the same array until a title, a project or a new or
// deleted conversation changes it, so streaming into a conversation never renders the panel.
function useChatEntries(): readonly ChatEntry[] {
  const last = useRef(noEntries);
  // The selector keeps its own result, so asking twice for the same state gives the same array.
  return useApp((s) => (last.current = chatEntries(s.conversations, last.current)));
}

const ConversationItem = memo(function ConversationItem({ conversation, onOpen }: { conversation: ChatEntry; onOpen: (c: ChatEntry) => void }) {
  const { t } = useTranslation();
  const store = useAppStore();
  const active = useApp((s) => s.activeConversationId === conversation.id);
  return (
    <li className={active ? 'side-chat active' : 'side-chat'}>
      <button type="button" className="side-chat-open" aria-current={active || undefined} title={conversationTitle(conversation.title, t)} onClick={() => onOpen(conversation)}>
        {conversationTitle(conversation.title, t)}
      </button>
      <button
        type="button"
        className="icon-button side-chat-delete"
        aria-label={t('sidebar.deleteChat')}
        title={t('sidebar.deleteChat')}
        onClick={() => void store.getState().deleteConversation(conversation.id)}
      >
        <Trash2 size={14} aria-hidden />
      </button>
    </li>
  );
});

function ProjectRow({
  project,
  entries,
  query,
  expanded,
  onExpanded,
  onOpen,
  onEdit,
  onDelete,
}: {
  project: Project;
  entries: readonly ChatEntry[];
  query: string;
  expanded: boolean;
  onExpanded: (open: boolean) => void;
  onOpen: (c: ChatEntry) => void;
  onEdit: (p: Project) => void;
  onDelete: (p: Project) => void;
}) {
  const { t } = useTranslation();
  const store = useAppStore();
  const active = useApp((s) => s.activeProjectId === project.id);
  const items = projectConversations(entries, project.id, query);

  const click = (): void => {
    const next = projectRowClick(active, expanded);
    onExpanded(next.expanded);
    if (next.switchTo) void store.getState().switchProject(project.id);
  };

  return (
    <li className={active ? 'side-project active' : 'side-project'}>
      <div className="side-project-row">
        <button type="button" className="side-project-open" aria-expanded={expanded} aria-current={active || undefined} title={project.directory || project.name} onClick={click}>
          {expanded ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          <span className="side-project-name">{projectName(project, t)}</span>
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={t('sidebar.newChatInProject')}
          title={t('sidebar.newChatInProject')}
          onClick={() => {
            onExpanded(true);
            void store.getState().createConversation(project.id);
          }}
        >
          <Plus size={14} aria-hidden />
        </button>
        <DropdownMenu.Root modal={false}>
          <DropdownMenu.Trigger asChild>
            <button type="button" className="icon-button" aria-label={t('sidebar.projectMenu')} title={t('sidebar.projectMenu')}>
              <MoreHorizontal size={14} aria-hidden />
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content className="side-menu" align="end" sideOffset={4}>
              {projectMenuItems(project).map((item) =>
                item === 'edit' ? (
                  <DropdownMenu.Item key={item} className="side-menu-item" onSelect={() => onEdit(project)}>
                    {t('sidebar.editProject')}
                  </DropdownMenu.Item>
                ) : (
                  <DropdownMenu.Item key={item} className="side-menu-item danger" onSelect={() => onDelete(project)}>
                    {t('sidebar.deleteProject')}
                  </DropdownMenu.Item>
                ),
              )}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
      {expanded && items.length > 0 && (
        <ul className="side-chats nested">
          {items.map((c) => (
            <ConversationItem key={c.id} conversation={c} onOpen={onOpen} />
          ))}
        </ul>
      )}
    </li>
  );
}

function DeleteProjectDialog({ project, onClose }: { project: Project; onClose: () => void }) {
  const { t } = useTranslation();
  const store = useAppStore();
  return (
    <AlertDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="side-overlay" />
        <AlertDialog.Content className="side-dialog">
          <AlertDialog.Title className="side-dialog-title">{t('sidebar.deleteProjectTitle')}</AlertDialog.Title>
          <AlertDialog.Description>{t('sidebar.deleteProjectText', { name: project.name })}</AlertDialog.Description>
          <div className="side-dialog-buttons">
            <AlertDialog.Cancel asChild>
              <button type="button" className="button">
                {t('sidebar.cancel')}
              </button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <button type="button" className="button danger" onClick={() => void store.getState().deleteProject(project.id)}>
                {t('sidebar.deleteProject')}
              </button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

export function SidePanel() {
  const { t } = useTranslation();
  const store = useAppStore();
  const entries = useChatEntries();
  const projects = useApp((s) => s.projects);
  const activeProjectId = useApp((s) => s.activeProjectId);
  const devTools = useApp((s) => s.devTools);
  const debugPanelOpen = useApp((s) => s.debugPanelOpen);
  const view = useApp((s) => s.view);

  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState('');
  const [projectsOpen, setProjectsOpen] = useState(true);
  const [chatsOpen, setChatsOpen] = useState(true);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set([activeProjectId]));
  const [dialog, setDialog] = useState<{ project: Project | null } | null>(null);
  // Where the keyboard focus goes back to when the project dialog closes: the button that opened
  // it, or for a menu item (gone with its menu) the menu's button.
  const returnFocus = useRef<HTMLElement | null>(null);
  const openDialog = (project: Project | null): void => {
    const active = document.activeElement;
    const menuButton = document.querySelector<HTMLElement>('[aria-haspopup="menu"][aria-expanded="true"]');
    returnFocus.current = menuButton ?? (active instanceof HTMLElement && active !== document.body ? active : null);
    setDialog({ project });
  };
  const closeDialog = (): void => {
    setDialog(null);
    const target = returnFocus.current;
    returnFocus.current = null;
    // After the dialog has gone and released the focus.
    setTimeout(() => {
      if (target?.isConnected) target.focus();
    }, 0);
  };
  const [deleting, setDeleting] = useState<Project | null>(null);
  const [mcpOpen, setMcpOpen] = useState(false);
  const [chooserMissing, setChooserMissing] = useState(false);

  // A new project is a new context: a search typed for the old one would hide its conversations.
  useEffect(() => {
    setSearching(false);
    setQuery('');
  }, [activeProjectId]);

  const closeSearch = (): void => {
    setSearching(false);
    setQuery('');
  };

  const setProjectExpanded = (id: string, open: boolean): void =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (open) next.add(id);
      else next.delete(id);
      return next;
    });

  // Stable, so the memoised rows keep their props.
  const onOpen = useCallback(
    (c: ChatEntry): void => {
      const open = async (): Promise<void> => {
        const s = store.getState();
        const steps = openConversationSteps(c, { projectId: s.activeProjectId, conversationId: s.activeConversationId, view: s.view });
        if (steps.switchProject !== null) await s.switchProject(steps.switchProject);
        if (steps.switchConversation) await store.getState().switchConversation(c.id);
        if (steps.backToChat) store.getState().setView('chat');
      };
      void open();
    },
    [store],
  );

  const submitProject = async (project: Project | null, fields: ProjectFields): Promise<string | null> => {
    const s = store.getState();
    // The actions resolve to the failure's text, or to nothing once the change is made.
    let result: string | undefined;
    if (project === null) {
      result = await s.createProject(fields.name, fields.directory, fields.instructions, { isolateCommands: fields.isolateCommands });
    } else {
      const patch = projectPatch(project, fields);
      if (Object.keys(patch).length === 0) return null;
      result = await s.updateProject(project.id, patch);
    }
    return submitError(result);
  };

  const listing = allChats(entries, query, Date.now());

  return (
    <nav className="side-panel" aria-label={t('topbar.sidePanel')}>
      <header className="side-header">
        {searching ? (
          <div className="side-search">
            <Search size={14} aria-hidden />
            <input
              type="text"
              value={query}
              placeholder={t('sidebar.searchPlaceholder')}
              aria-label={t('sidebar.search')}
              autoFocus
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.preventDefault();
                  e.stopPropagation();
                  closeSearch();
                }
              }}
            />
            <button type="button" className="icon-button" aria-label={t('sidebar.closeSearch')} title={t('sidebar.closeSearch')} onClick={closeSearch}>
              <X size={14} aria-hidden />
            </button>
          </div>
        ) : (
          <>
            <span className="side-brand">{t('app.name')}</span>
            <button type="button" className="icon-button" aria-label={t('sidebar.search')} title={t('sidebar.search')} onClick={() => setSearching(true)}>
              <Search size={16} aria-hidden />
            </button>
          </>
        )}
      </header>

      <div className="side-scroll">
        <Section title={t('sidebar.projects')} open={projectsOpen} onToggle={() => setProjectsOpen((o) => !o)}>
          <ul className="side-projects">
            <li>
              <button type="button" className="side-new-project" onClick={() => openDialog(null)}>
                <FolderPlus size={14} aria-hidden />
                {t('sidebar.newProject')}
              </button>
            </li>
            {listedProjects(projects).map((p) => (
              <ProjectRow
                key={p.id}
                project={p}
                entries={entries}
                query={query}
                expanded={expanded.has(p.id)}
                onExpanded={(open) => setProjectExpanded(p.id, open)}
                onOpen={onOpen}
                onEdit={openDialog}
                onDelete={setDeleting}
              />
            ))}
          </ul>
        </Section>

        <Section
          title={t('sidebar.allChats')}
          open={chatsOpen}
          onToggle={() => setChatsOpen((o) => !o)}
          actions={
            <button
              type="button"
              className="icon-button"
              aria-label={t('sidebar.newChat')}
              title={t('sidebar.newChat')}
              onClick={() => void store.getState().createConversation(defaultProjectId)}
            >
              <Plus size={14} aria-hidden />
            </button>
          }
        >
          {listing.emptyKey !== null ? (
            <p className="side-empty muted">{t(listing.emptyKey)}</p>
          ) : (
            listing.groups.map((group) => (
              <div key={group.key} className="side-group">
                <h3 className="side-group-title">{t(group.labelKey)}</h3>
                <ul className="side-chats">
                  {group.items.map((c) => (
                    <ConversationItem key={c.id} conversation={c} onOpen={onOpen} />
                  ))}
                </ul>
              </div>
            ))
          )}
        </Section>
      </div>

      <footer className="side-footer">
        <button type="button" className={view === 'settings' ? 'side-nav active' : 'side-nav'} onClick={() => store.getState().setView('settings')}>
          <Settings size={16} aria-hidden />
          {t('sidebar.settings')}
        </button>
        <button type="button" className={view === 'usage' ? 'side-nav active' : 'side-nav'} onClick={() => store.getState().setView('usage')}>
          <BarChart3 size={16} aria-hidden />
          {t('sidebar.usage')}
        </button>
        <Popover.Root open={mcpOpen} onOpenChange={setMcpOpen}>
          <Popover.Trigger asChild>
            <button type="button" className={mcpOpen ? 'side-nav active' : 'side-nav'}>
              <Plug size={16} aria-hidden />
              {t('sidebar.mcp')}
            </button>
          </Popover.Trigger>
          <Popover.Portal>
            <Popover.Content className="side-popover" side="top" align="start" sideOffset={6} aria-label={t('sidebar.mcp')}>
              <McpList variant="popover" />
            </Popover.Content>
          </Popover.Portal>
        </Popover.Root>
        {devTools && (
          <>
            <button
              type="button"
              className={debugPanelOpen ? 'side-nav active' : 'side-nav'}
              aria-pressed={debugPanelOpen}
              onClick={() => void store.getState().setDebugPanelOpen(!store.getState().debugPanelOpen)}
            >
              <Bug size={16} aria-hidden />
              {t('sidebar.debug')}
            </button>
            <button type="button" className={view === 'designsystem' ? 'side-nav active' : 'side-nav'} onClick={() => store.getState().setView('designsystem')}>
              <Palette size={16} aria-hidden />
              {t('sidebar.designSystem')}
            </button>
          </>
        )}
      </footer>

      {dialog !== null && (
        <ProjectDialog
          project={dialog.project}
          onSubmit={(fields) => submitProject(dialog.project, fields)}
          onClose={closeDialog}
          chooserMissing={chooserMissing}
          onChooserMissing={() => setChooserMissing(true)}
        />
      )}
      {deleting !== null && <DeleteProjectDialog project={deleting} onClose={() => setDeleting(null)} />}
    </nav>
  );
}
