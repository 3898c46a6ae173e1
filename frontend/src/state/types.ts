// The front end's records. Message is also the element format of the transcript the back end
// keeps, saves and sends (GetConversationState, "chat:message"), so its field names are part of
// the stored format and the wire.

export type Role = 'user' | 'assistant' | 'debug';

export interface TextBlock {
  kind: 'text';
  content: string;
}
export interface ReasoningBlock {
  kind: 'reasoning';
  content: string;
  startedAt: number; // Unix milliseconds
  duration?: number; // whole seconds, set when the next block starts or the message completes
}
export interface ToolBlock {
  kind: 'tool';
  toolCallId: string;
}
export interface PlanBlock {
  kind: 'plan';
}
// content is the back end's text; a coded error also names its code and parameters, from which
// the page shows it in the interface language.
export interface ErrorBlock {
  kind: 'error';
  content: string;
  code?: string;
  params?: Record<string, string | number>;
}
export type Block = TextBlock | ReasoningBlock | ToolBlock | PlanBlock | ErrorBlock;

export type ToolStatus = 'running' | 'done' | 'error';

export interface ProgressCall {
  name: string;
  formatted: string;
  status: ToolStatus;
}

export interface SubagentProgress {
  content: string;
  reasoning: string;
  toolCalls: ProgressCall[];
}

export interface ToolCall {
  id: string; // "tc-N", unique within its message
  name: string;
  formatted: string;
  status: ToolStatus;
  result?: string;
  isError?: boolean;
  progress?: SubagentProgress; // sub-agent calls only
  // Set when a conversation stored during a run is loaded with no run going on: the call never finished.
  interrupted?: boolean;
}

export interface Usage {
  totalTokens: number;
  promptTokens: number;
  completionTokens: number;
}

export interface PlanStep {
  id: string;
  description: string;
  status: string; // "pending", "in_progress", "completed" or "cancelled"
}

export interface Plan {
  goal: string;
  steps: PlanStep[];
  notes: string;
}

export interface Message {
  id: string;
  role: Role;
  text: string;
  streaming?: boolean;
  createdAt: number;
  blocks?: Block[];
  toolCalls?: ToolCall[];
  usage?: Usage;
  plan?: Plan;
  isCondensing?: boolean;
}

export interface Conversation {
  id: string;
  title: string;
  messages: Message[];
  messagesLoaded?: boolean;
  createdAt: number;
  projectId: string;
  model: string;
}

export interface Project {
  id: string;
  name: string;
  directory?: string;
  instructions?: string;
  model?: string;
  provider?: string;
  // Approved commands run in the sandbox: the project folder writable, the rest read-only, no
  // network. Absent means off.
  isolate_commands?: boolean;
  created_at: number;
  updated_at: number;
}

// What the back end flags about a call waiting for confirmation. Codes the page does not know are
// dropped when the request is read.
export const confirmWarnings = ['symlink', 'outside', 'gitdir', 'escaped', 'lookalike', 'dangerous', 'overwrite'] as const;
export type ConfirmWarning = (typeof confirmWarnings)[number];

// What a confirmation shows below the call: the start of a file about to be written, or the
// unified diff of an edit.
export interface ConfirmDetail {
  kind: 'content' | 'diff';
  text: string;
  bytes: number;
  lines: number;
  truncated: boolean;
}

// The wider approvals the back end offers with a call; empty or false when not offered.
export interface ConfirmOffers {
  folder: string;
  host: string;
  remember: boolean;
}

// The approval sent back with "allow": none, or one of the offers.
export type ConfirmGrant = '' | 'folder' | 'host' | 'remember';

// How an approved command will run: '' for calls that are not commands.
export type ConfirmSandbox = '' | 'none' | 'isolated';

// A call waiting for the user. Everything but the run is the back end's: the page shows it as
// sent and answers by id.
export interface ConfirmRequest {
  messageId: string; // the run that asked
  id: string; // the confirmation, named in the answer
  name: string;
  formatted: string; // the whole call, already escaped
  target: string; // the resolved path the call acts on, '' when none
  outside: boolean; // the target lies outside the project
  warnings: ConfirmWarning[];
  detail: ConfirmDetail | null;
  offers: ConfirmOffers;
  sandbox: ConfirmSandbox;
}

export interface Question {
  text: string;
  options?: string[];
  multiple?: boolean;
}

export interface AskRequest {
  messageId: string; // the run that asked
  id: string; // the question, named in the answer
  questions: Question[];
}

export type View = 'chat' | 'settings' | 'usage' | 'designsystem';

// A model as the back end lists it (GetAvailableModels).
export interface ModelInfo {
  id: string; // "provider:model"
  name: string;
  provider_id: string;
  provider_name: string;
  context_window: number;
  can_reason: boolean;
  mode: string; // "compatible" for models the provider serves in compatible mode
  enabled: boolean;
  custom_display_name?: string;
  custom_context_window?: number;
  custom_can_reason?: boolean;
}

export interface McpConnection {
  name: string;
  connected: boolean;
  toolCount: number;
}
