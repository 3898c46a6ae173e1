import { describe, expect, it } from 'vitest';

import { createI18n, translatorFor } from '../../i18n';
import type { Message, ModelInfo, Plan } from '../../state/types';
import { contextThousands, currentModelName, editedTitle, groupModels, latestPlan, planBadge, planPercent, themeButton } from './topBar';

const ruT = translatorFor(createI18n('ru', false));

// A plan from a compact status list: "p" pending, "i" in progress, "c" completed, "x" cancelled.
function plan(statuses: string, goal = 'Цель'): Plan {
  const names: Record<string, string> = { p: 'pending', i: 'in_progress', c: 'completed', x: 'cancelled' };
  return {
    goal,
    notes: '',
    steps: [...statuses].map((s, i) => ({ id: String(i + 1), description: `Шаг ${i + 1}`, status: names[s]! })),
  };
}

function msg(id: string, p?: Plan): Message {
  return { id, role: 'assistant', text: '', createdAt: 0, ...(p ? { plan: p } : {}) };
}

function model(over: Partial<ModelInfo>): ModelInfo {
  return {
    id: 'openai:gpt',
    name: 'GPT',
    provider_id: 'openai',
    provider_name: 'OpenAI',
    context_window: 128_000,
    can_reason: false,
    mode: '',
    enabled: true,
    ...over,
  };
}

describe('planBadge', () => {
  it.each([
    ['no plan at all', [msg('a'), msg('b')], null],
    ['open steps', [msg('a', plan('cip'))], { completed: 1, total: 3 }],
    ['all pending', [msg('a', plan('pp'))], { completed: 0, total: 2 }],
    ['all completed', [msg('a', plan('cc'))], null],
    ['completed and cancelled only', [msg('a', plan('cxc'))], null],
    ['all cancelled', [msg('a', plan('xx'))], null],
    ['empty step list', [msg('a', plan(''))], null],
    // The latest plan decides, in both directions.
    ['older plan open, latest finished', [msg('a', plan('pp')), msg('b', plan('cc')), msg('c')], null],
    ['older plan finished, latest open', [msg('a', plan('cc')), msg('b', plan('ci')), msg('c')], { completed: 1, total: 2 }],
  ])('%s', (_name, messages, expected) => {
    const badge = planBadge(messages);
    if (expected === null) expect(badge).toBeNull();
    else expect(badge).toMatchObject(expected);
  });

  it('carries the goal and the steps of the latest plan', () => {
    const badge = planBadge([msg('a', plan('p', 'Старая')), msg('b', plan('cp', 'Новая'))]);
    expect(badge?.goal).toBe('Новая');
    expect(badge?.steps.map((s) => s.description)).toEqual(['Шаг 1', 'Шаг 2']);
  });

  it('the latest plan stays the same object while a later message streams, so the bar need not render', () => {
    const p = plan('ip');
    const messages = [msg('a', plan('cc')), msg('b', p)];
    // A token replaces the message object and keeps its fields.
    const afterToken = [messages[0]!, { ...messages[1]!, text: 'ещё' }, msg('c')];
    expect(latestPlan(messages)).toBe(p);
    expect(latestPlan(afterToken)).toBe(p);
    expect(latestPlan([msg('a'), msg('b')])).toBeUndefined();
  });

  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [3, 3, 100],
  ])('planPercent(%i/%i) = %i', (completed, total, percent) => {
    expect(planPercent({ completed, total })).toBe(percent);
  });
});

describe('model names and grouping', () => {
  it.each([
    ['catalog name', model({}), 'GPT'],
    ['custom name wins', model({ custom_display_name: 'Мой GPT' }), 'Мой GPT'],
    ['blank custom name ignored', model({ custom_display_name: '  ' }), 'GPT'],
    ['no name at all falls back to the id', model({ name: '' }), 'openai:gpt'],
  ])('%s', (_name, m, expected) => {
    expect(currentModelName([m], m.id)).toBe(expected);
  });

  it('shows the raw selection when the model is not listed', () => {
    expect(currentModelName([model({})], 'zai:glm-4')).toBe('zai:glm-4');
    expect(currentModelName([], '')).toBe('');
  });

  it.each([
    [128_000, undefined, 128],
    [32_768, undefined, 33],
    [1_499, undefined, 1],
    [128_000, 200_000, 200],
    [128_000, 0, 128], // an unset override keeps the catalog's value
    [0, undefined, 0],
  ])('context %i with override %s is %iK', (window, custom, k) => {
    expect(contextThousands(model({ context_window: window, ...(custom !== undefined ? { custom_context_window: custom } : {}) }))).toBe(k);
  });

  it('groups by provider name in order of appearance with labels and the compatible mark', () => {
    const groups = groupModels(ruT, [
      model({ id: 'openai:a', name: 'A', context_window: 128_000 }),
      model({ id: 'zai:g', name: 'G', provider_id: 'zai', provider_name: 'Z.AI', mode: 'compatible', context_window: 0 }),
      model({ id: 'openai:b', name: 'B', custom_display_name: 'Бэ', custom_context_window: 64_000 }),
      model({ id: 'local:x', name: 'X', provider_id: 'local', provider_name: '', context_window: 8_000 }),
    ]);
    expect(groups).toEqual([
      {
        provider: 'OpenAI',
        models: [
          { id: 'openai:a', name: 'A', context: '128K', compatible: false },
          { id: 'openai:b', name: 'Бэ', context: '64K', compatible: false },
        ],
      },
      { provider: 'Z.AI', models: [{ id: 'zai:g', name: 'G', context: '', compatible: true }] },
      { provider: 'local', models: [{ id: 'local:x', name: 'X', context: '8K', compatible: false }] },
    ]);
    expect(groupModels(ruT, [])).toEqual([]);
  });
});

describe('themeButton', () => {
  it.each([
    ['light', 'dark', 'Сменить тему'],
    ['dark', 'light', 'Сменить тему'],
    ['system', null, 'Системная (изменить в настройках)'],
    ['contrast', null, 'Контрастная (изменить в настройках)'],
  ] as const)('%s', (mode, next, hint) => {
    expect(themeButton(ruT, mode)).toEqual({ next, hint });
  });
});

describe('editedTitle', () => {
  it.each([
    ['Старый', 'Новый', 'Новый'],
    ['Старый', '  Новый  ', 'Новый'],
    ['Старый', '', null],
    ['Старый', '   ', null],
    ['Старый', 'Старый', null],
  ])('%s -> %j', (previous, typed, expected) => {
    expect(editedTitle(previous, typed)).toBe(expected);
  });
});
