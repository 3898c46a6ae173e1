// The composer's decisions without React: what a key press in the text area does, when the send
// button is enabled, how option choices of a waiting question change, and the project directory
// shown under the text area. Pure.
import type { Project, Question } from '../../state/types';

export interface ComposerKey {
  key: string;
  shiftKey: boolean;
  isComposing: boolean; // an input method is composing: its Enter confirms the composition
  keyCode?: number; // 229 while some input methods compose, even when isComposing is false
}

// "send" for a bare Enter; everything else stays with the text area (Shift+Enter is a new line).
export function composerKeyAction(k: ComposerKey): 'send' | null {
  if (k.key !== 'Enter' || k.shiftKey || k.isComposing || k.keyCode === 229) return null;
  return 'send';
}

export interface SendInput {
  draft: string;
  running: boolean;
  asking: boolean; // a question of the agent waits for the answer
  selected: number; // options chosen in the question panel
}

// A message needs text and no run; an answer goes to the run that waits, with text or a choice.
export function canSend(s: SendInput): boolean {
  const hasText = s.draft.trim() !== '';
  if (s.asking) return hasText || s.selected > 0;
  return hasText && !s.running;
}

// The questions that show option buttons; free-text questions are answered by the text area.
export function hasOptions(question: Question): boolean {
  return Array.isArray(question.options) && question.options.length > 0;
}

// One list of chosen options per question; a single-choice question keeps only the newest
// choice, and choosing a chosen option again takes it back.
export function toggleSelection(
  selections: readonly string[][],
  question: number,
  option: string,
  multiple: boolean,
): string[][] {
  const next = selections.map((s) => [...s]);
  while (next.length <= question) next.push([]);
  const current = next[question]!;
  if (current.includes(option)) next[question] = current.filter((o) => o !== option);
  else next[question] = multiple ? [...current, option] : [option];
  return next;
}

export function selectedCount(selections: readonly string[][]): number {
  return selections.reduce((n, s) => n + s.length, 0);
}

// The answer carries selections only when something was chosen; otherwise it is the typed text
// alone. One list per question, in question order.
export function answerSelections(questions: readonly Question[], selections: readonly string[][]): string[][] | undefined {
  if (selectedCount(selections) === 0) return undefined;
  return questions.map((_, i) => [...(selections[i] ?? [])]);
}

export function projectDirectory(projects: readonly Project[], activeId: string): string {
  return projects.find((p) => p.id === activeId)?.directory?.trim() ?? '';
}
