// The chat's keyboard shortcuts as a pure decision over a key event, so they are tested without
// a DOM: Ctrl/Cmd+N (outside text fields) creates a conversation, Ctrl/Cmd+Shift+S toggles the
// side panel, Escape or Ctrl/Cmd+. stops a running agent.

export type ShortcutAction = 'newChat' | 'toggleSidePanel' | 'stop';

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  inTextField: boolean; // the focus is in an input, a text area or an editable element
  running: boolean;
  dialogOpen: boolean; // Escape belongs to an open dialog or menu first
  handled: boolean; // a dialog or field already acted on the key (the event's default was prevented)
}

export function shortcutFor(k: KeyInput): ShortcutAction | null {
  // A dialog closes itself on Escape before the key reaches the window; by then it is gone, and
  // the same key must not also stop the run.
  if (k.handled) return null;
  const mod = k.ctrlKey || k.metaKey;
  const key = k.key.toLowerCase();
  if (mod && !k.altKey && !k.shiftKey && key === 'n' && !k.inTextField) return 'newChat';
  if (mod && !k.altKey && k.shiftKey && key === 's') return 'toggleSidePanel';
  if (!k.running) return null;
  if (mod && !k.altKey && key === '.') return 'stop';
  if (key === 'escape' && !mod && !k.shiftKey && !k.altKey && !k.dialogOpen) return 'stop';
  return null;
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (target as HTMLInputElement).type;
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(type);
}
