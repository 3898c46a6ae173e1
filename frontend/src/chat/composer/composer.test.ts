import { describe, expect, it } from 'vitest';

import type { Project, Question } from '../../state/types';
import {
  answerSelections,
  canSend,
  composerKeyAction,
  projectDirectory,
  selectedCount,
  toggleSelection,
} from './composer';

describe('composerKeyAction', () => {
  it.each([
    ['Enter', { key: 'Enter', shiftKey: false, isComposing: false }, 'send'],
    ['Shift+Enter is a new line', { key: 'Enter', shiftKey: true, isComposing: false }, null],
    ['Enter confirming an IME composition', { key: 'Enter', shiftKey: false, isComposing: true }, null],
    ['IME Enter reported by key code only', { key: 'Enter', shiftKey: false, isComposing: false, keyCode: 229 }, null],
    ['other keys', { key: 'a', shiftKey: false, isComposing: false }, null],
    ['Escape', { key: 'Escape', shiftKey: false, isComposing: false }, null],
  ])('%s', (_name, key, expected) => {
    expect(composerKeyAction(key)).toBe(expected);
  });
});

describe('canSend', () => {
  it.each([
    ['text, idle', { draft: 'привет', running: false, asking: false, selected: 0 }, true],
    ['blank text', { draft: '  \n ', running: false, asking: false, selected: 0 }, false],
    ['empty text', { draft: '', running: false, asking: false, selected: 0 }, false],
    ['text while running', { draft: 'ещё', running: true, asking: false, selected: 0 }, false],
    // A waiting question belongs to a run: the answer goes through although it runs.
    ['question: text', { draft: 'да', running: true, asking: true, selected: 0 }, true],
    ['question: a choice only', { draft: '', running: true, asking: true, selected: 1 }, true],
    ['question: nothing', { draft: ' ', running: true, asking: true, selected: 0 }, false],
  ])('%s', (_name, input, expected) => {
    expect(canSend(input)).toBe(expected);
  });
});

describe('option selections', () => {
  it.each([
    ['single: first choice', [], 0, 'A', false, [['A']]],
    ['single: another choice replaces', [['A']], 0, 'B', false, [['B']]],
    ['single: same choice takes it back', [['A']], 0, 'A', false, [[]]],
    ['multiple: adds in order', [['A']], 0, 'C', true, [['A', 'C']]],
    ['multiple: takes one back', [['A', 'C']], 0, 'A', true, [['C']]],
    ['a later question leaves earlier ones', [['A']], 2, 'X', false, [['A'], [], ['X']]],
  ])('%s', (_name, before, question, option, multiple, after) => {
    const input = before.map((s) => [...s]);
    expect(toggleSelection(input, question, option, multiple)).toEqual(after);
    expect(input).toEqual(before); // never changes the state it was given
  });

  const questions: Question[] = [
    { text: 'Какой язык?', options: ['Go', 'C++'] },
    { text: 'Что ещё?' },
    { text: 'Какие тесты?', options: ['unit', 'e2e'], multiple: true },
  ];

  it('sends one list per question once something is chosen', () => {
    expect(answerSelections(questions, [['C++'], [], ['unit', 'e2e']])).toEqual([['C++'], [], ['unit', 'e2e']]);
    expect(answerSelections(questions, [[], [], ['e2e']])).toEqual([[], [], ['e2e']]);
    expect(answerSelections(questions, [['Go']])).toEqual([['Go'], [], []]);
  });

  it('sends the typed text alone when nothing is chosen', () => {
    expect(answerSelections(questions, [])).toBeUndefined();
    expect(answerSelections(questions, [[], []])).toBeUndefined();
    expect(selectedCount([['a'], [], ['b', 'c']])).toBe(3);
  });
});

describe('projectDirectory', () => {
  const projects: Project[] = [
    { id: 'default', name: 'default', created_at: 0, updated_at: 0 },
    { id: 'p1', name: 'Сайт', directory: '/home/u/site', created_at: 0, updated_at: 0 },
  ];
  it.each([
    ['p1', '/home/u/site'],
    ['default', ''],
    ['gone', ''],
  ])('%s -> %j', (id, dir) => {
    expect(projectDirectory(projects, id)).toBe(dir);
  });
});
