import { describe, expect, it } from 'vitest';

import { callState, groupState, planCounts } from '../chat/messages/messageView';
import { createI18n, translatorFor } from '../i18n';
import { groupBlocks } from '../lib/tools';
import { buildSamples } from './samples';
import { styleSheetText, themeSwatches } from './swatches';

const sheet = `
:root, :root[data-theme="dark"] { color-scheme: dark; --bg: rgb(0, 0, 0); --text: rgb(255, 255, 255); --shadow: 1px; }
:root[data-theme="light"] { --bg: rgb(255, 255, 255); --text: rgb(0, 0, 0); }
:root[data-theme="contrast"] { --bg: rgb(0, 0, 0); }
`;

describe('themeSwatches', () => {
  it.each([
    [false, 'light'],
    [true, 'dark'],
  ] as const)('with the system dark %s, "system" shows the %s palette', (systemDark, palette) => {
    const swatches = themeSwatches(sheet, systemDark);
    expect(swatches.map((s) => [s.mode, s.theme])).toEqual([
      ['system', palette],
      ['light', 'light'],
      ['dark', 'dark'],
      ['contrast', 'contrast'],
    ]);
    expect(swatches[0]!.tokens).toEqual(swatches.find((s) => s.mode === palette)!.tokens);
  });

  it('keeps the colour tokens only, and leaves out what a theme lacks', () => {
    const [, light, dark, contrast] = themeSwatches(sheet, false);
    expect(dark!.tokens).toEqual({ '--bg': 'rgb(0, 0, 0)', '--text': 'rgb(255, 255, 255)' });
    expect(light!.tokens).toEqual({ '--bg': 'rgb(255, 255, 255)', '--text': 'rgb(0, 0, 0)' });
    expect(contrast!.tokens).toEqual({ '--bg': 'rgb(0, 0, 0)' });
  });
});

describe('styleSheetText', () => {
  it('joins the readable sheets and skips one that refuses', () => {
    const readable = { cssRules: [{ cssText: 'a { color: red; }' }, { cssText: 'b { color: blue; }' }] };
    const foreign = {
      get cssRules(): never {
        throw new DOMException('cross-origin', 'SecurityError');
      },
    };
    const sheets = [readable, foreign, { cssRules: [{ cssText: 'c {}' }] }] as unknown as CSSStyleSheet[];
    expect(styleSheetText(sheets)).toBe('a { color: red; }\nb { color: blue; }\nc {}');
  });
});

describe('buildSamples', () => {
  const t = translatorFor(createI18n('ru', false));
  const samples = buildSamples(t, 1_000_000);

  it('shows a tool group and a single call in each state', () => {
    const { tools, interrupted } = samples;
    const items = groupBlocks(tools.blocks ?? [], tools.toolCalls ?? []);
    const groups = items.filter((i) => i.type === 'group');
    expect(groups).toHaveLength(1);
    expect(groups[0]!.type === 'group' && groupState(groups[0]!.calls, true)).toBe('done');
    const singles = items.flatMap((i) => (i.type === 'tool' ? [callState(i.call, tools.streaming === true)] : []));
    const stopped = (interrupted.toolCalls ?? []).map((c) => callState(c, interrupted.streaming === true));
    expect(new Set([...singles, ...stopped])).toEqual(new Set(['running', 'done', 'error', 'interrupted']));
  });

  it('has a sub-agent card running and one finished, and a plan still open', () => {
    const subagents = [samples.subagentRunning, samples.subagentDone].map((m) => {
      const items = groupBlocks(m.blocks ?? [], m.toolCalls ?? []);
      return items.map((i) => (i.type === 'subagent' ? callState(i.call, m.streaming === true) : i.type));
    });
    expect(subagents).toEqual([['running'], ['done']]);
    expect(planCounts(samples.plan.plan!).settled).toBe(false);
  });

  it('makes the usage line show the session total too', () => {
    expect(samples.sessionTokens).toBeGreaterThan(samples.usage.usage!.totalTokens);
  });

  it('asks a multiple-choice question and a single-choice one', () => {
    expect(samples.ask.questions.map((q) => [q.multiple === true, (q.options ?? []).length > 1])).toEqual([
      [true, true],
      [false, true],
    ]);
  });
});
