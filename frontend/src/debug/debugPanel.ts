// What the debug panel shows: which dump each tab asks for, how an answer becomes the text on
// screen, and the guard that keeps a slow answer from replacing a newer one. Pure; the panel
// component only wires these to the back end and the store.
import type { DumpMethod } from '../state/store';

export const debugTabs = [
  { id: 'context', method: 'DumpContext' },
  { id: 'memory', method: 'DumpWorkingMemory' },
  { id: 'blocks', method: 'DumpBlocks' },
] as const;

export type DebugTab = (typeof debugTabs)[number]['id'];

export function isDebugTab(value: string): value is DebugTab {
  return debugTabs.some((tab) => tab.id === value);
}

export function dumpMethod(tab: DebugTab): DumpMethod {
  return debugTabs.find((t) => t.id === tab)?.method ?? 'DumpContext';
}

export type DumpState =
  | { kind: 'loading' }
  | { kind: 'text'; text: string }
  | { kind: 'empty' }
  | { kind: 'error'; error: string };

function isEmptyJson(value: unknown): boolean {
  if (value === null) return true;
  if (Array.isArray(value)) return value.length === 0;
  return typeof value === 'object' && Object.keys(value).length === 0;
}

// The dumps arrive as JSON texts (or, through some bridges, already decoded) and the working
// memory as plain text. JSON lists and objects are shown indented; any other text exactly as it
// came, since reformatting a rendering would misstate what the agent sees. An empty answer, or an
// empty list or object, has nothing to show.
export function dumpState(answer: unknown): DumpState {
  if (answer === undefined || answer === null) return { kind: 'empty' };
  if (typeof answer === 'string') {
    if (answer.trim() === '') return { kind: 'empty' };
    let parsed: unknown;
    try {
      parsed = JSON.parse(answer);
    } catch {
      return { kind: 'text', text: answer };
    }
    if (isEmptyJson(parsed)) return { kind: 'empty' };
    if (typeof parsed !== 'object') return { kind: 'text', text: answer };
    return { kind: 'text', text: JSON.stringify(parsed, null, 2) };
  }
  if (isEmptyJson(answer)) return { kind: 'empty' };
  if (typeof answer === 'object') return { kind: 'text', text: JSON.stringify(answer, null, 2) };
  return { kind: 'text', text: String(answer) };
}

export function errorState(err: unknown): DumpState {
  let error = '';
  if (err instanceof Error) error = err.message;
  else if (typeof err === 'string') error = err;
  else if (err !== undefined && err !== null) error = JSON.stringify(err) ?? '';
  return { kind: 'error', error: error === '' ? 'unknown error' : error };
}

// Numbers the requests; only the answer to the latest one may land.
export function createLatest(): { begin(): number; isCurrent(ticket: number): boolean } {
  let latest = 0;
  return {
    begin: () => ++latest,
    isCurrent: (ticket) => ticket === latest,
  };
}
