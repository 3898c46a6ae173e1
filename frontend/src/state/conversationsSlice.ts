// The conversations: start-up, creating, opening, deleting, renaming and exporting them. Their
// transcripts come from the back end through the feed.
import { conversationMarkdown } from '../lib/exportMarkdown';
import { downloadFileName } from '../lib/title';
import type { Feed } from './feed';
import type { Kit } from './kit';
import { activeRunning } from './selectors';
import type { AppActions } from './store';
import type { Conversation, Project } from './types';

// The bridge's answer to operations that need the window, such as the save dialog.
const notInBrowserMode = 'not available in browser mode';

interface ChatInfo {
  id: string;
  title: string;
  project_id: string;
  model?: string;
  created_at: number;
}

interface BootstrapSnapshot {
  needs_bootstrap: boolean;
  projects: Project[] | null;
  active_project_id: string;
  chats: ChatInfo[] | null;
  active_chat_id?: string;
  current_model: string;
}

type ConversationActions = Pick<
  AppActions,
  'start' | 'createConversation' | 'switchConversation' | 'deleteConversation' | 'renameConversation' | 'exportConversation'
>;

export function conversationsSlice(kit: Kit, feed: Feed): ConversationActions {
  const { set, get, call, tryCall, log, t } = kit;
  // Numbers the conversations created in this page's life.
  let chatCounter = 0;

  const refreshModel = async (): Promise<void> => {
    const model = await call<unknown>('GetModel');
    if (typeof model === 'string' && model !== '') set({ currentModel: model });
  };

  // Leaving the active conversation ends its run, as it always has.
  const stopIfRunning = async (): Promise<void> => {
    const id = get().activeConversationId;
    if (id !== null && activeRunning(get())) await tryCall('StopAgent', [id]);
  };

  return {
    async start() {
      set({ phase: 'loading' });
      try {
        const [snapshot, config] = await Promise.all([
          call<BootstrapSnapshot>('GetBootstrapSnapshot'),
          call<{ debug?: boolean; locale?: string }>('GetConfig'),
        ]);
        const debug = config.debug === true;
        set({ locale: config.locale ?? '', devTools: debug, debugMode: debug });
        if (snapshot.needs_bootstrap) {
          set({ phase: 'bootstrap' });
          return;
        }
        const conversations: Conversation[] = (snapshot.chats ?? [])
          .map((c) => ({
            id: c.id,
            title: c.title,
            messages: [],
            createdAt: c.created_at,
            projectId: c.project_id,
            model: c.model ?? '',
          }))
          .sort((a, b) => b.createdAt - a.createdAt);
        const activeId = snapshot.active_chat_id || conversations[0]?.id || null;
        set({
          conversations,
          projects: snapshot.projects ?? [],
          activeProjectId: snapshot.active_project_id || 'default',
          currentModel: snapshot.current_model,
          activeConversationId: activeId,
        });
        if (activeId !== null) {
          await call('SwitchConversation', [activeId]);
          await refreshModel();
          await feed.ensureLoaded(activeId);
        }
        set({ phase: 'ready' });
      } catch (err) {
        log('start-up failed:', err);
        set({ phase: 'error' });
      }
    },

    async createConversation(projectId) {
      const target = projectId ?? get().activeProjectId;
      try {
        await stopIfRunning();
        if (target !== get().activeProjectId) {
          await call('SwitchProject', [target]);
          set({ activeProjectId: target });
        }
        const id = await call<unknown>('CreateConversation');
        if (typeof id !== 'string' || id === '') throw new Error('CreateConversation: no id');
        chatCounter++;
        const title = t('chat.numbered', { n: chatCounter });
        await tryCall('RenameConversation', [id, title]);
        // Nothing is stored yet: the conversation is loaded as it is, and its events apply.
        const created: Conversation = {
          id,
          title,
          messages: [],
          messagesLoaded: true,
          createdAt: kit.now(),
          projectId: target,
          model: '',
        };
        set((s) => ({ conversations: [created, ...s.conversations], activeConversationId: id }));
        return id;
      } catch (err) {
        log('create conversation failed:', err);
        return undefined;
      }
    },

    async switchConversation(id) {
      try {
        await stopIfRunning();
        await call('SwitchConversation', [id]);
        await refreshModel();
      } catch (err) {
        log('switch conversation failed:', err);
        return;
      }
      await feed.ensureLoaded(id);
      set({ activeConversationId: id });
    },

    async deleteConversation(id) {
      await tryCall('DeleteConversation', [id]);
      const wasActive = get().activeConversationId === id;
      feed.forget(id);
      set((s) => ({ conversations: s.conversations.filter((c) => c.id !== id) }));
      if (!wasActive) return;
      // The next one becomes active only once the back end has switched to it, so views that
      // follow the active conversation (the debug panel) ask about the right session.
      const next = get().conversations[0];
      set({ activeConversationId: null });
      if (next) {
        await tryCall('SwitchConversation', [next.id]);
        await feed.ensureLoaded(next.id);
        if (get().activeConversationId === null) set({ activeConversationId: next.id });
      }
    },

    async renameConversation(id, title) {
      const trimmed = title.trim();
      if (trimmed === '' || !kit.conversation(id)) return;
      kit.updateConversation(id, (c) => ({ ...c, title: trimmed }));
      await tryCall('RenameConversation', [id, trimmed]);
    },

    async exportConversation(id) {
      const target = kit.conversation(id);
      if (!target || target.messages.length === 0) return;
      const language = kit.deps.language?.() ?? 'ru';
      const doc = conversationMarkdown(target, { t, language });
      try {
        await call('ExportConversationMarkdown', [id, doc, target.title]);
      } catch (err) {
        const text = err instanceof Error ? err.message : String(err);
        if (text.includes(notInBrowserMode) && kit.deps.download) {
          kit.deps.download(downloadFileName(target.title), doc);
          return;
        }
        log('export failed:', err);
      }
    },
  };
}
