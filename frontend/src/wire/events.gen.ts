// Generated from events.json by generate.ts (see its test); do not edit by hand.

export interface Stamps {
  conversationId: string;
  seq: number;
  at: number;
  firstSeq?: number;
}

export interface ChatAskPayload extends Stamps {
  messageId: string;
  callId: string;
  id: string;
  questions: unknown[];
}

export interface ChatCondensingPayload extends Stamps {
  messageId: string;
}

export interface ChatConfirmPayload extends Stamps {
  messageId: string;
  callId: string;
  id: string;
  name: string;
  formatted: string;
  target: string;
  outside: boolean;
  warnings: unknown[];
  detail: Record<string, unknown> | null;
  offers: Record<string, unknown>;
  sandbox: string;
}

export interface ChatDebugPayload extends Stamps {
  messageId: string;
  messages: number;
  tokens: number;
  blocks: number;
  workMem: string;
}

export interface ChatDonePayload extends Stamps {
  messageId: string;
  content: string;
  wrapUp: boolean;
  hasPendingWork: boolean;
}

export interface ChatErrorPayload extends Stamps {
  messageId: string;
  error: string;
  code?: string;
  params?: Record<string, unknown>;
}

export interface ChatMessagePayload extends Stamps {
  messageId: string;
  message: Record<string, unknown>;
}

export interface ChatPlanPayload extends Stamps {
  messageId: string;
  goal: string;
  steps: unknown[];
  notes: string;
}

export interface ChatReasoningPayload extends Stamps {
  messageId: string;
  token: string;
}

export interface ChatResyncPayload {
  conversationIds: unknown[];
}

export interface ChatSubagentPayload extends Stamps {
  messageId: string;
  toolCallId: string;
  kind: string;
  content?: string;
  toolName?: string;
  formatted?: string;
  isError?: boolean;
}

export interface ChatTitlePayload extends Stamps {
  messageId: string;
  chatId: string;
  title: string;
}

export interface ChatTokenPayload extends Stamps {
  messageId: string;
  token: string;
}

export interface ChatToolCallPayload extends Stamps {
  messageId: string;
  id: string;
  callId: string;
  name: string;
  formatted: string;
  status: string;
}

export interface ChatToolResultPayload extends Stamps {
  messageId: string;
  callId: string;
  name: string;
  content: string;
  isError: boolean;
  id?: string;
}

export interface ChatUsagePayload extends Stamps {
  messageId: string;
  providerId: string;
  model: string;
  totalTokens: number;
  promptTokens: number;
  completionTokens: number;
}

export interface WirePayloads {
  'chat:ask': ChatAskPayload;
  'chat:condensing': ChatCondensingPayload;
  'chat:confirm': ChatConfirmPayload;
  'chat:debug': ChatDebugPayload;
  'chat:done': ChatDonePayload;
  'chat:error': ChatErrorPayload;
  'chat:message': ChatMessagePayload;
  'chat:plan': ChatPlanPayload;
  'chat:reasoning': ChatReasoningPayload;
  'chat:resync': ChatResyncPayload;
  'chat:subagent': ChatSubagentPayload;
  'chat:title': ChatTitlePayload;
  'chat:token': ChatTokenPayload;
  'chat:tool-call': ChatToolCallPayload;
  'chat:tool-result': ChatToolResultPayload;
  'chat:usage': ChatUsagePayload;
}

export type WireEventName = keyof WirePayloads;

export const wireEventNames: readonly WireEventName[] = ['chat:ask', 'chat:condensing', 'chat:confirm', 'chat:debug', 'chat:done', 'chat:error', 'chat:message', 'chat:plan', 'chat:reasoning', 'chat:resync', 'chat:subagent', 'chat:title', 'chat:token', 'chat:tool-call', 'chat:tool-result', 'chat:usage'];
