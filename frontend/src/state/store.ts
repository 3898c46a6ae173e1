// The application state and its flows. A vanilla zustand store: components subscribe to it, and
// tests drive it without React through a fake back end. Single-threaded like the page; every
// back-end call is awaited, and a failing call is logged or turned into the documented text,
// never thrown out of an action.
import { createStore, type StoreApi } from 'zustand/vanilla';
import {
  applyMessageEvent,
  asPayload,
  debugMessage,
  isMessageEvent,
  messageIdOf,
  normaliseLoaded,
  offeredGrants,
  parseConfirm,
  type MessageEventName,
  type Translate,
} from './events';
import { titleFromMessage } from '../lib/title';
import { createSaver, type Timers } from './saver';
import { conversationMarkdown } from '../lib/exportMarkdown';
import { downloadFileName } from '../lib/title';
import type {
  AskRequest,
  ConfirmGrant,
  ConfirmRequest,
  Conversation,
  McpConnection,
  Message,
  ModelInfo,
  Project,
  Question,
  View,
} from './types';

export interface Backend {
  call(method: string, args?: unknown[]): Promise<unknown>;
}

export interface StoreDeps {
  backend: Backend;
  t: Translate;
  now?: () => number;
  newId?: () => string;
  timers?: Timers;
  log?: (message: string, err?: unknown) => void;
  // The interface language, for the exported document's texts and dates.
  language?: () => string;
  // Hands a document to the user as a file download (browser mode, where no save dialog exists).
  download?: (fileName: string, text: string) => void;
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null; // the page's local storage
}

export const sidePanelKey = 'orvex:leftPanelOpen';

export type Phase = 'loading' | 'bootstrap' | 'ready' | 'error';

export interface AppData {
  phase: Phase;
  locale: string; // the configuration's locale as stored ("system", "en", "ru" or "")
  conversations: Conversation[]; // newest first
  activeConversationId: string | null;
  running: boolean;
  runningMessageId: string | null; // the run the running flag belongs to
  pendingConfirm: ConfirmRequest | null;
  pendingAsk: AskRequest | null;
  sessionTokens: number;
  sidePanelOpen: boolean;
  currentModel: string;
  draft: string;
  debugMode: boolean;
  debugPanelOpen: boolean;
  devTools: boolean;
  view: View;
  projects: Project[];
  activeProjectId: string;
  models: ModelInfo[]; // the enabled models, as the model selector lists them
  mcp: McpConnection[];
}

export interface AppActions {
  start(): Promise<void>;
  sendMessage(text: string): Promise<void>;
  createConversation(projectId?: string): Promise<string | undefined>;
  switchConversation(id: string): Promise<void>;
  deleteConversation(id: string): Promise<void>;
  stopAgent(): Promise<void>;
  pollRunning(): Promise<void>;
  startPolling(): () => void;
  handleEvent(name: string, payload: unknown): void;
  answerQuestion(typed: string, selections?: string[][]): Promise<void>;
  skipQuestion(): Promise<void>;
  // Answers the pending confirmation; the grant is one of the approvals it offered, and only goes
  // with "allow".
  confirm(allow: boolean, grant?: ConfirmGrant): Promise<void>;
  // Both answer the failure's text, or undefined when the change was made.
  createProject(name: string, directory: string, instructions: string, options?: ProjectOptions): Promise<string | undefined>;
  updateProject(id: string, patch: Record<string, unknown>): Promise<string | undefined>;
  deleteProject(id: string): Promise<void>;
  switchProject(id: string): Promise<void>;
  setDraft(text: string): void;
  setView(view: View): void;
  setSidePanelOpen(open: boolean): void;
  setDebugPanelOpen(open: boolean): Promise<void>;
  loadModels(): Promise<void>;
  setModel(id: string, asDefault?: boolean): Promise<void>;
  renameConversation(id: string, title: string): Promise<void>;
  exportConversation(id: string): Promise<void>;
  refreshMcp(): Promise<void>;
  setMcpConnected(name: string, connected: boolean): Promise<void>;
}

export type AppState = AppData & AppActions;

// Project settings beyond the three texts CreateProject takes.
export interface ProjectOptions {
  isolateCommands?: boolean;
}

// The bridge's answer to operations that need the window, such as the save dialog.
const notInBrowserMode = 'not available in browser mode';

export const limits = { send: 10_000, poll: 2_000, state: 4_000 } as const;
export const pollIntervalMs = 1_500;
// Events held per message id until the page knows the id, and how many ids are held at once.
const maxHeldEvents = 2_000;
const maxHeldIds = 8;

// Rejects with "timeout: <name>" when the call takes longer than the limit.
export function withTimeout<T>(promise: Promise<T>, ms: number, name: string, timers: Timers): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const handle = timers.setTimeout(() => reject(new Error(`timeout: ${name}`)), ms);
    promise.then(
      (value) => {
        timers.clearTimeout(handle);
        resolve(value);
      },
      (err: unknown) => {
        timers.clearTimeout(handle);
        reject(err);
      },
    );
  });
}

// The text of the assistant message that stands for a failed send.
export function sendFailureText(err: unknown): string {
  if (err instanceof Error && err.message !== '') return err.message;
  if (typeof err === 'string' && err !== '') return err;
  // An empty text would show as "" in JSON form: the fixed text says more.
  if (err !== undefined && typeof err !== 'string' && !(err instanceof Error)) {
    try {
      const json = JSON.stringify(err);
      if (json !== undefined && json !== '{}') return json;
    } catch {
      // Not representable: fall through to the fixed text.
    }
  }
  return 'Ошибка отправки';
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// The title a conversation takes from its first message.
export function titleFromFirstMessage(text: string): string {
  return titleFromMessage(text);
}

export interface AskAnswer {
  text?: string;
  selected?: string[];
}

// With option selections: one entry per question, the typed text on the first one only.
export function buildAskAnswer(questions: Question[], typed: string, selections?: string[][]): { answers: AskAnswer[] } {
  if (!selections) return { answers: [typed === '' ? {} : { text: typed }] };
  return {
    answers: questions.map((_, i) => {
      const entry: AskAnswer = {};
      const selected = selections[i] ?? [];
      if (selected.length > 0) entry.selected = selected;
      if (i === 0 && typed !== '') entry.text = typed;
      return entry;
    }),
  };
}

export function parseMessages(text: unknown): Message[] {
  if (typeof text !== 'string' || text === '' || text === '[]') return [];
  const parsed: unknown = JSON.parse(text);
  if (!Array.isArray(parsed)) throw new Error('conversation state is not a list');
  return normaliseLoaded(parsed as Message[]);
}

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

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

function readStorage(storage: StoreDeps['storage'], key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null; // storage refused: the defaults apply
  }
}

export function initialData(): AppData {
  return {
    phase: 'loading',
    locale: '',
    conversations: [],
    activeConversationId: null,
    running: false,
    runningMessageId: null,
    pendingConfirm: null,
    pendingAsk: null,
    sessionTokens: 0,
    sidePanelOpen: true,
    currentModel: '',
    draft: '',
    debugMode: false,
    debugPanelOpen: false,
    devTools: false,
    view: 'chat',
    projects: [],
    activeProjectId: 'default',
    models: [],
    mcp: [],
  };
}

export function createAppStore(deps: StoreDeps): StoreApi<AppState> {
  const { backend, t } = deps;
  const now = deps.now ?? (() => Date.now());
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const timers = deps.timers ?? defaultTimers;
  const log = deps.log ?? ((message: string, err?: unknown) => console.error(message, err));

  const timed = <T>(method: string, args: unknown[], ms: number): Promise<T> =>
    withTimeout(backend.call(method, args) as Promise<T>, ms, method, timers);
  const call = <T>(method: string, args: unknown[] = []): Promise<T> => backend.call(method, args) as Promise<T>;
  // Calls whose failure only needs logging.
  const tryCall = async (method: string, args: unknown[] = []): Promise<boolean> => {
    try {
      await backend.call(method, args);
      return true;
    } catch (err) {
      log(`${method} failed:`, err);
      return false;
    }
  };

  const saver = createSaver(
    (id, messages) => timed<unknown>('SaveConversationState', [id, JSON.stringify(messages)], limits.state).then(() => undefined),
    { timers, log },
  );

  let chatCounter = 0;
  // Grows with every run started or abandoned, so a poll answer from before it is ignored.
  let runEpoch = 0;
  let pollPending = false;
  const held = new Map<string, { name: string; payload: unknown }[]>();

  const store = createStore<AppState>()((set, get) => {
    const conversation = (id: string | null): Conversation | undefined =>
      id === null ? undefined : get().conversations.find((c) => c.id === id);

    // Changes a conversation's messages and saves them. A conversation whose stored messages could
    // not be loaded is never saved: its list here is not the whole conversation.
    const setMessages = (id: string, update: (messages: Message[]) => Message[]): void => {
      let changed: Message[] | undefined;
      let loaded = false;
      set((s) => ({
        conversations: s.conversations.map((c) => {
          if (c.id !== id) return c;
          changed = update(c.messages);
          loaded = c.messagesLoaded === true;
          return { ...c, messages: changed };
        }),
      }));
      if (changed && loaded) saver.schedule(id, changed);
    };

    // The stored messages, or null when they could not be read (slow or failing back end).
    const loadMessages = async (id: string): Promise<Message[] | null> => {
      try {
        return parseMessages(await timed<unknown>('GetConversationState', [id], limits.state));
      } catch (err) {
        log(`load conversation ${id} failed:`, err);
        return null;
      }
    };

    // Loads a conversation's messages once; answers whether they are loaded now.
    const ensureLoaded = async (id: string): Promise<boolean> => {
      const target = conversation(id);
      if (!target) return false;
      if (target.messagesLoaded) return true;
      const messages = await loadMessages(id);
      if (messages === null) return false;
      set((s) => ({
        conversations: s.conversations.map((c) => (c.id === id && !c.messagesLoaded ? { ...c, messages, messagesLoaded: true } : c)),
      }));
      return true;
    };

    const failedSend = (err: unknown): Message => ({
      id: newId(),
      role: 'assistant',
      text: sendFailureText(err),
      streaming: false,
      createdAt: now(),
      blocks: [{ kind: 'error', content: sendFailureText(err) }],
    });

    const refreshModel = async (): Promise<void> => {
      const model = await call<unknown>('GetModel');
      if (typeof model === 'string' && model !== '') set({ currentModel: model });
    };

    const clearRun = (): void => {
      runEpoch++;
      set({ running: false, runningMessageId: null, pendingConfirm: null, pendingAsk: null });
    };

    const stopIfRunning = async (): Promise<void> => {
      if (get().running) await tryCall('StopAgent');
    };

    const hold = (id: string, name: string, payload: unknown): void => {
      let list = held.get(id);
      if (!list) {
        if (held.size >= maxHeldIds) {
          const oldest = held.keys().next().value;
          if (oldest !== undefined) held.delete(oldest);
        }
        list = [];
        held.set(id, list);
      }
      if (list.length < maxHeldEvents) list.push({ name, payload });
    };

    const releaseHeld = (id: string): void => {
      const list = held.get(id);
      held.delete(id);
      for (const e of list ?? []) get().handleEvent(e.name, e.payload);
    };

    // The run of the active conversation, for requests that name no message.
    const activeRunId = (): string => {
      const active = conversation(get().activeConversationId);
      const streaming = active?.messages.filter((m) => m.streaming).at(-1);
      return streaming?.id ?? get().runningMessageId ?? '';
    };

    const finishRun = (messageId: string): void => {
      const s = get();
      const patch: Partial<AppData> = {};
      if (s.runningMessageId === messageId) {
        patch.running = false;
        patch.runningMessageId = null;
      }
      if (s.pendingConfirm?.messageId === messageId) patch.pendingConfirm = null;
      if (s.pendingAsk?.messageId === messageId) patch.pendingAsk = null;
      set(patch);
    };

    const applyMessage = (name: MessageEventName, payload: unknown): void => {
      const result = applyMessageEvent(get().conversations, name, payload, { now: now(), t });
      const id = messageIdOf(payload);
      if (!result) {
        if (id !== '') hold(id, name, payload);
        return;
      }
      set({ conversations: result.conversations });
      const messages = conversation(result.conversationId)?.messages ?? [];
      if (name === 'chat:usage') {
        const total = asPayload(payload)['totalTokens'];
        if (typeof total === 'number' && Number.isFinite(total)) set((s) => ({ sessionTokens: s.sessionTokens + total }));
      }
      if (name === 'chat:done' || name === 'chat:error') {
        finishRun(id);
        void saver.flush(result.conversationId, messages);
      } else {
        saver.schedule(result.conversationId, messages);
      }
    };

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
      ...initialData(),
      sidePanelOpen: readStorage(deps.storage, sidePanelKey) !== 'false',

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
            await ensureLoaded(activeId);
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
          const title = `Чат ${chatCounter}`;
          await tryCall('RenameConversation', [id, title]);
          const created: Conversation = {
            id,
            title,
            messages: [],
            messagesLoaded: true,
            createdAt: now(),
            projectId: target,
            model: '',
          };
          set((s) => ({ conversations: [created, ...s.conversations], activeConversationId: id }));
          clearRun();
          return id;
        } catch (err) {
          log('create conversation failed:', err);
          return undefined;
        }
      },

      async sendMessage(text) {
        let convId = get().activeConversationId;
        if (convId === null || !conversation(convId)) {
          convId = (await get().createConversation()) ?? null;
          if (convId === null) return;
        } else {
          try {
            await timed('SwitchConversation', [convId], limits.send);
          } catch (err) {
            log('SwitchConversation before send failed:', err);
          }
        }
        const id = convId;
        if (!(await ensureLoaded(id))) {
          // Sending now would save a list without the stored history over it.
          setMessages(id, (messages) => [...messages, failedSend(new Error(t('chat.loadFailed')))]);
          return;
        }
        const firstUserMessage = !(conversation(id)?.messages.some((m) => m.role === 'user') ?? false);
        let messageId: string;
        try {
          const answer = await timed<unknown>('SendMessage', [text], limits.send);
          if (typeof answer !== 'string' || answer === '') throw new Error('SendMessage: no message id');
          messageId = answer;
        } catch (err) {
          setMessages(id, (messages) => [...messages, failedSend(err)]);
          return;
        }
        runEpoch++;
        const user: Message = { id: newId(), role: 'user', text, createdAt: now(), blocks: [{ kind: 'text', content: text }] };
        const reply: Message = {
          id: messageId,
          role: 'assistant',
          text: '',
          streaming: true,
          createdAt: now(),
          blocks: [],
          toolCalls: [],
        };
        setMessages(id, (messages) => [...messages, user, reply]);
        set({ running: true, runningMessageId: messageId });
        releaseHeld(messageId);
        if (firstUserMessage) {
          const title = titleFromFirstMessage(text);
          set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, title } : c)) }));
          await tryCall('RenameConversation', [id, title]);
        }
      },

      async switchConversation(id) {
        const s = get();
        const current = conversation(s.activeConversationId);
        if (current && current.messages.length > 0) void saver.flush(current.id, current.messages);
        try {
          await stopIfRunning();
          await call('SwitchConversation', [id]);
          await refreshModel();
        } catch (err) {
          log('switch conversation failed:', err);
          return;
        }
        await ensureLoaded(id);
        set({ activeConversationId: id });
        clearRun();
      },

      async deleteConversation(id) {
        saver.cancel(id);
        await tryCall('DeleteConversation', [id]);
        const wasActive = get().activeConversationId === id;
        set((s) => ({ conversations: s.conversations.filter((c) => c.id !== id) }));
        if (!wasActive) return;
        // The next one becomes active only once the back end has switched to it, so views that
        // follow the active conversation (the debug panel) ask about the right session.
        const next = get().conversations[0];
        set({ activeConversationId: null });
        clearRun();
        if (next) {
          await tryCall('SwitchConversation', [next.id]);
          await ensureLoaded(next.id);
          if (get().activeConversationId === null) set({ activeConversationId: next.id });
        }
      },

      async stopAgent() {
        const runId = get().runningMessageId ?? activeRunId();
        await tryCall('StopAgent');
        // The back end refuses whatever waited; the dialogs of that run go with it.
        const s = get();
        const patch: Partial<AppData> = {};
        if (s.pendingConfirm && s.pendingConfirm.messageId === runId) patch.pendingConfirm = null;
        if (s.pendingAsk && s.pendingAsk.messageId === runId) patch.pendingAsk = null;
        set(patch);
      },

      async pollRunning() {
        if (pollPending) return;
        pollPending = true;
        const epoch = runEpoch;
        try {
          const running = await timed<unknown>('IsRunning', [], limits.poll);
          if (typeof running === 'boolean' && epoch === runEpoch) set({ running });
        } catch {
          // A missed poll changes nothing; the next one asks again.
        } finally {
          pollPending = false;
        }
      },

      startPolling() {
        let stopped = false;
        let handle: unknown;
        const tick = (): void => {
          if (stopped) return;
          void get().pollRunning();
          handle = timers.setTimeout(tick, pollIntervalMs);
        };
        handle = timers.setTimeout(tick, pollIntervalMs);
        return () => {
          stopped = true;
          timers.clearTimeout(handle);
        };
      },

      handleEvent(name, payload) {
        if (isMessageEvent(name)) {
          applyMessage(name, payload);
          return;
        }
        const p = asPayload(payload);
        switch (name) {
          case 'chat:debug': {
            const id = messageIdOf(payload);
            const target = get().conversations.find((c) => c.messages.some((m) => m.id === id));
            if (!target) {
              if (id !== '') hold(id, name, payload);
              return;
            }
            const debug = debugMessage(payload, { now: now(), t }, newId());
            setMessages(target.id, (messages) => [...messages, debug]);
            return;
          }
          case 'chat:confirm':
            // Which calls ask, and what an approval covers, is the back end's: every request is shown.
            set({ pendingConfirm: parseConfirm(payload, activeRunId()) });
            return;
          case 'chat:ask': {
            const questions = Array.isArray(p['questions']) ? (p['questions'] as Question[]) : [];
            set({ pendingAsk: { messageId: activeRunId(), questions } });
            return;
          }
          case 'mcp:connected':
            void get().refreshMcp();
            return;
          case 'chat:title': {
            const chatId = typeof p['chatId'] === 'string' ? p['chatId'] : '';
            const title = typeof p['title'] === 'string' ? p['title'] : '';
            if (chatId === '' || !conversation(chatId)) return;
            set((s) => ({ conversations: s.conversations.map((c) => (c.id === chatId ? { ...c, title } : c)) }));
            void tryCall('RenameConversation', [chatId, title]);
            return;
          }
          default:
            return;
        }
      },

      async answerQuestion(typed, selections) {
        const ask = get().pendingAsk;
        if (!ask) return;
        set({ pendingAsk: null });
        const activeId = get().activeConversationId;
        if (typed !== '' && activeId !== null) {
          const user: Message = { id: newId(), role: 'user', text: typed, createdAt: now(), blocks: [{ kind: 'text', content: typed }] };
          setMessages(activeId, (messages) => [...messages, user]);
        }
        await tryCall('AskResponse', [JSON.stringify(buildAskAnswer(ask.questions, typed, selections))]);
      },

      async skipQuestion() {
        set({ pendingAsk: null });
        await tryCall('AskResponse', [JSON.stringify({ skipped: true })]);
      },

      async confirm(allow, grant = '') {
        const request = get().pendingConfirm;
        if (!request) return;
        set({ pendingConfirm: null });
        const sent = allow && grant !== '' && offeredGrants(request).includes(grant) ? grant : '';
        await tryCall('ConfirmResponse', [allow, sent, request.id]);
      },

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
        for (const c of get().conversations) if (c.projectId === id) saver.cancel(c.id);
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

      async renameConversation(id, title) {
        const trimmed = title.trim();
        if (trimmed === '' || !conversation(id)) return;
        set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, title: trimmed } : c)) }));
        await tryCall('RenameConversation', [id, trimmed]);
      },

      async exportConversation(id) {
        const target = conversation(id);
        if (!target || target.messages.length === 0) return;
        const language = deps.language?.() ?? 'ru';
        const doc = conversationMarkdown(target, { t, language });
        try {
          await call('ExportConversationMarkdown', [id, doc, target.title]);
        } catch (err) {
          const text = err instanceof Error ? err.message : String(err);
          if (text.includes(notInBrowserMode) && deps.download) {
            deps.download(downloadFileName(target.title), doc);
            return;
          }
          log('export failed:', err);
        }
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

      setSidePanelOpen(open) {
        set({ sidePanelOpen: open });
        try {
          deps.storage?.setItem(sidePanelKey, String(open));
        } catch (err) {
          log('remember side panel failed:', err);
        }
      },
    };
  });
  return store;
}
