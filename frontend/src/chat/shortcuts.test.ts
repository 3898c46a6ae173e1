import { describe, expect, it } from 'vitest';
import { isTextField, shortcutFor, type KeyInput } from './shortcuts';

const key = (over: Partial<KeyInput>): KeyInput => ({
  key: '',
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  inTextField: false,
  running: false,
  dialogOpen: false,
  handled: false,
  ...over,
});

describe('shortcutFor', () => {
  it.each<[string, Partial<KeyInput>, ReturnType<typeof shortcutFor>]>([
    ['Ctrl+N', { key: 'n', ctrlKey: true }, 'newChat'],
    ['Cmd+N', { key: 'n', metaKey: true }, 'newChat'],
    ['Ctrl+N in a text field types', { key: 'n', ctrlKey: true, inTextField: true }, null],
    ['Ctrl+Shift+N is not ours', { key: 'N', ctrlKey: true, shiftKey: true }, null],
    ['N alone', { key: 'n' }, null],
    ['Ctrl+Shift+S', { key: 'S', ctrlKey: true, shiftKey: true }, 'toggleSidePanel'],
    ['Ctrl+Shift+S in a text field too', { key: 'S', ctrlKey: true, shiftKey: true, inTextField: true }, 'toggleSidePanel'],
    ['Ctrl+S is not ours', { key: 's', ctrlKey: true }, null],
    ['Escape while running', { key: 'Escape', running: true }, 'stop'],
    ['Escape while running, in the composer', { key: 'Escape', running: true, inTextField: true }, 'stop'],
    ['Escape idle', { key: 'Escape' }, null],
    ['Escape closes an open dialog first', { key: 'Escape', running: true, dialogOpen: true }, null],
    ['Ctrl+. while running', { key: '.', ctrlKey: true, running: true }, 'stop'],
    ['Cmd+. while running', { key: '.', metaKey: true, running: true }, 'stop'],
    ['Ctrl+. idle', { key: '.', ctrlKey: true }, null],
    ['Escape a dialog already took', { key: 'Escape', running: true, handled: true }, null],
    ['Ctrl+N a field already took', { key: 'n', ctrlKey: true, handled: true }, null],
  ])('%s', (_name, over, want) => {
    expect(shortcutFor(key(over))).toBe(want);
  });
});

describe('isTextField', () => {
  it.each<[string, () => EventTarget | null, boolean]>([
    ['text input', () => Object.assign(document.createElement('input'), { type: 'text' }), true],
    ['search input', () => Object.assign(document.createElement('input'), { type: 'search' }), true],
    ['check box', () => Object.assign(document.createElement('input'), { type: 'checkbox' }), false],
    ['text area', () => document.createElement('textarea'), true],
    ['button', () => document.createElement('button'), false],
    ['nothing', () => null, false],
  ])('%s', (_name, make, want) => {
    expect(isTextField(make())).toBe(want);
  });
});
