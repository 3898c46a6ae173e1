// Projects, models, MCP connections and the page's own settings (view, panels, draft).
import type { Feed } from './feed';
import { errorMessage, type Kit } from './kit';
import { sidePanelKey, type AppActions } from './store';
import type { McpConnection, ModelInfo, Project } from './types';

type SettingsActions = Pick<
  AppActions,
  | 'createProject'
  | 'updateProject'
  | 'deleteProject'
  | 'switchProject'
  | 'setDraft'
  | 'setView'
  | 'setSidePanelOpen'
  | 'setDebugPanelOpen'
  | 'loadModels'
  | 'setModel'
  | 'refreshMcp'
  | 'setMcpConnected'
>;

export function settingsSlice(kit: Kit, feed: Feed): SettingsActions {
  const { set, get, call, tryCall, log } = kit;

  const reloadProjects = async (): Promise<void> => {
    try {
      const projects = await call<Project[] | null>('ListProjects');
      set({ projects: projects ?? [] });
    } catch (err) {
      log('ListProjects failed:', err);
    }
  };

  const changeProjects = async (method: string, args: unknown[]): Promise<string | undefined> => {
    try {
      await call(method, args);
    } catch (err) {
      log(`${method} failed:`, err);
      return errorMessage(err);
    }
    await reloadProjects();
    return undefined;
  };

  return {
    async createProject(name, directory, instructions, options = {}) {
      let id: unknown;
      try {
        id = await call<unknown>('CreateProject', [name, directory, instructions]);
      } catch (err) {
        log('CreateProject failed:', err);
        return errorMessage(err);
      }
      let failure: string | undefined;
      if (options.isolateCommands === true) {
        // CreateProject takes the three texts only; the setting follows at once. A project
        // that cannot get it is taken back, so retrying never leaves an unisolated twin.
        try {
          if (typeof id !== 'string' || id === '') throw new Error('CreateProject: no id');
          await call('UpdateProject', [id, JSON.stringify({ isolate_commands: true })]);
        } catch (err) {
          log('UpdateProject failed:', err);
          failure = errorMessage(err);
          if (typeof id === 'string' && id !== '') await tryCall('DeleteProject', [id]);
        }
      }
      await reloadProjects();
      return failure;
    },

    async updateProject(id, patch) {
      return changeProjects('UpdateProject', [id, JSON.stringify(patch)]);
    },

    async deleteProject(id) {
      if (!(await tryCall('DeleteProject', [id]))) return;
      const wasActive = get().activeProjectId === id;
      // Its conversations went with it on the back end.
      for (const c of get().conversations) if (c.projectId === id) feed.forget(c.id);
      set((s) => {
        const conversations = s.conversations.filter((c) => c.projectId !== id);
        const activeGone = !conversations.some((c) => c.id === s.activeConversationId);
        return { conversations, activeConversationId: activeGone ? null : s.activeConversationId };
      });
      await reloadProjects();
      if (wasActive) await get().switchProject('default');
    },

    async switchProject(id) {
      if (await tryCall('SwitchProject', [id])) set({ activeProjectId: id });
    },

    setDraft(text) {
      set({ draft: text });
    },

    setView(view) {
      set((s) => ({ view: s.view === view ? 'chat' : view }));
    },

    setSidePanelOpen(open) {
      set({ sidePanelOpen: open });
      try {
        kit.deps.storage?.setItem(sidePanelKey, String(open));
      } catch (err) {
        log('remember side panel failed:', err);
      }
    },

    async setDebugPanelOpen(open) {
      set({ debugPanelOpen: open, debugMode: open });
      await tryCall('SetDebugMode', [open]);
    },

    async loadModels() {
      let models: ModelInfo[];
      try {
        models = (await call<ModelInfo[] | null>('GetAvailableModels')) ?? [];
      } catch (err) {
        log('GetAvailableModels failed:', err);
        return;
      }
      set({ models });
      const first = models[0];
      if (first && !models.some((m) => m.id === get().currentModel)) await get().setModel(first.id);
    },

    async setModel(id, asDefault = false) {
      if (!(await tryCall('SetModel', [id]))) return;
      set({ currentModel: id });
      if (asDefault) await tryCall('UpdateConfig', [JSON.stringify({ default_model: id })]);
    },

    async refreshMcp() {
      try {
        set({ mcp: (await call<McpConnection[] | null>('GetMCPConnections')) ?? [] });
      } catch (err) {
        log('GetMCPConnections failed:', err);
      }
    },

    async setMcpConnected(name, connected) {
      await tryCall(connected ? 'ConnectMCP' : 'DisconnectMCP', [name]);
      await get().refreshMcp();
    },
  };
}
