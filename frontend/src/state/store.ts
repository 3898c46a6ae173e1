// The application state and its flows. A vanilla zustand store: components subscribe to it, and
// tests drive it without React through a fake back end. Single-threaded like the page; every
// back-end call is awaited, and a failing call is logged or turned into the documented text,
// never thrown out of an action. The back end owns each conversation's transcript: the store
// shows what the back end sends and never writes it back.
//
// The flows live in slices (conversations, the run, its dialogs, settings, and the calls screens
// make for what they keep themselves) over one shared kit; this file holds the state's shape and
// puts the slices together. Every call to the back end goes through the store.
import { createStore, type StoreApi } from 'zustand/vanilla';

import type { Translate } from './events';
import { createKit, type Timers } from './kit';
import { conversationsSlice } from './conversationsSlice';
import { dialogsSlice } from './dialogsSlice';
import { createFeed } from './feed';
import { runSlice } from './runSlice';
import { servicesSlice, type ServiceActions } from './servicesSlice';
import { settingsSlice } from './settingsSlice';
import type { AskRequest, ConfirmGrant, ConfirmRequest, Conversation, McpConnection, ModelInfo, Project, View } from './types';

export { limits, withTimeout } from './kit';
export { sendFailureText } from './runSlice';
export { buildAskAnswer, type AskAnswer } from './dialogsSlice';
export type { DumpMethod, ProviderChange } from './servicesSlice';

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
  // Per conversation id: the run the back end reported going on (a send's answer, a state read),
  // until its end arrives. A message streaming in the transcript counts as well (selectors.ts).
  runs: Record<string, string>;
  // Per conversation id: the confirmation and the question waiting for the user. The dialogs show
  // the active conversation's only.
  confirms: Record<string, ConfirmRequest>;
  asks: Record<string, AskRequest>;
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

export interface AppActions extends ServiceActions {
  start(): Promise<void>;
  // Sends to the active conversation (a new one when none is open). Answers whether the back end
  // took the message; the user's record and the answer arrive as events.
  sendMessage(text: string): Promise<boolean>;
  createConversation(projectId?: string): Promise<string | undefined>;
  switchConversation(id: string): Promise<void>;
  deleteConversation(id: string): Promise<void>;
  // Stops the active conversation's run.
  stopAgent(): Promise<void>;
  handleEvent(name: string, payload: unknown): void;
  answerQuestion(typed: string, selections?: string[][]): Promise<void>;
  skipQuestion(): Promise<void>;
  // Answers the active conversation's confirmation; the grant is one of the approvals it offered,
  // and only goes with "allow".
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

export { titleFromMessage as titleFromFirstMessage } from '../lib/title';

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
    runs: {},
    confirms: {},
    asks: {},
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
  return createStore<AppState>()((set, get) => {
    const kit = createKit(deps, set, get);
    const feed = createFeed(kit);
    return {
      ...initialData(),
      sidePanelOpen: readStorage(deps.storage, sidePanelKey) !== 'false',
      ...conversationsSlice(kit, feed),
      ...runSlice(kit, feed),
      ...dialogsSlice(kit),
      ...settingsSlice(kit, feed),
      ...servicesSlice(kit),
    };
  });
}
