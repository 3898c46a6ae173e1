// What the screens read from the store about the active conversation. Pure; each answers the same
// object for the same state, so a component subscribed to one renders only when it changes.
import { lastStreaming } from './events';
import type { AppData } from './store';
import type { AskRequest, ConfirmRequest, Conversation } from './types';

export function activeConversation(s: AppData): Conversation | undefined {
  const id = s.activeConversationId;
  return id === null ? undefined : s.conversations.find((c) => c.id === id);
}

// The key of the active conversation's dialogs; '' while none is open.
function activeKey(s: AppData): string {
  return s.activeConversationId ?? '';
}

// The run going on in a conversation: its streaming message, else the run the back end reported
// (a send just answered, or a state read while the run had no message yet).
export function runIdOf(s: AppData, conversationId: string): string | null {
  const c = s.conversations.find((x) => x.id === conversationId);
  const streaming = c ? lastStreaming(c.messages) : undefined;
  return streaming?.id ?? s.runs[conversationId] ?? null;
}

export function activeRunId(s: AppData): string | null {
  return s.activeConversationId === null ? null : runIdOf(s, s.activeConversationId);
}

export function activeRunning(s: AppData): boolean {
  return activeRunId(s) !== null;
}

export function activeConfirm(s: AppData): ConfirmRequest | null {
  return s.confirms[activeKey(s)] ?? null;
}

export function activeAsk(s: AppData): AskRequest | null {
  return s.asks[activeKey(s)] ?? null;
}
