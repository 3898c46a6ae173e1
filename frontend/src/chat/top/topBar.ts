// The top bar's decisions without React: whether the plan badge shows and what it counts, the
// model selector's names and grouping, the theme button's state and the title editor's outcome.
// Pure; texts come through a translate function.
import type { Translate } from '../../i18n';
import type { Message, ModelInfo, Plan, PlanStep } from '../../state/types';
import { toggledMode, type ThemeMode } from '../../theme/theme';

export interface PlanBadge {
  goal: string;
  completed: number;
  total: number;
  steps: PlanStep[];
}

const openStatuses = new Set(['pending', 'in_progress']);

// Only the latest plan counts: an older one left open by an interrupted run must not resurface
// once a newer plan finished.
export function planBadge(messages: readonly Message[]): PlanBadge | null {
  return planBadgeOf(latestPlan(messages));
}

// The plan of the newest message that has one. The same object until a plan event replaces it,
// so a selector may return it without rendering again on every token.
export function latestPlan(messages: readonly Message[]): Plan | undefined {
  for (let i = messages.length - 1; i >= 0; i--) {
    const plan = messages[i]!.plan;
    if (plan) return plan;
  }
  return undefined;
}

export function planBadgeOf(plan: Plan | undefined): PlanBadge | null {
  if (!plan) return null;
  const steps = plan.steps ?? [];
  if (!steps.some((s) => openStatuses.has(s.status))) return null;
  return {
    goal: plan.goal ?? '',
    completed: steps.filter((s) => s.status === 'completed').length,
    total: steps.length,
    steps,
  };
}

// Whole percent for the progress bar; 0 for an empty plan.
export function planPercent(badge: Pick<PlanBadge, 'completed' | 'total'>): number {
  return badge.total > 0 ? Math.round((badge.completed / badge.total) * 100) : 0;
}

export function modelName(model: ModelInfo): string {
  const custom = model.custom_display_name?.trim() ?? '';
  return custom !== '' ? custom : model.name || model.id;
}

// The selector's caption: the listed model's name, or the raw selection when the list does not
// (yet) know it.
export function currentModelName(models: readonly ModelInfo[], current: string): string {
  const found = models.find((m) => m.id === current);
  return found ? modelName(found) : current;
}

// Thousands of tokens, rounded; the user's override wins over the catalog's value.
export function contextThousands(model: ModelInfo): number {
  const custom = model.custom_context_window ?? 0;
  const window = custom > 0 ? custom : model.context_window;
  return Math.round((window || 0) / 1000);
}

export interface ModelEntry {
  id: string;
  name: string;
  context: string; // "128K"; empty when the size is unknown
  compatible: boolean;
}

export interface ModelGroup {
  provider: string;
  models: ModelEntry[];
}

// Groups in order of first appearance, keeping the back end's model order inside each group.
export function groupModels(t: Translate, models: readonly ModelInfo[]): ModelGroup[] {
  const groups: ModelGroup[] = [];
  const byProvider = new Map<string, ModelGroup>();
  for (const m of models) {
    const provider = m.provider_name || m.provider_id;
    let group = byProvider.get(provider);
    if (!group) {
      group = { provider, models: [] };
      byProvider.set(provider, group);
      groups.push(group);
    }
    const k = contextThousands(m);
    group.models.push({
      id: m.id,
      name: modelName(m),
      context: k > 0 ? t('topbar.contextK', { value: k }) : '',
      compatible: m.mode === 'compatible',
    });
  }
  return groups;
}

export interface ThemeButton {
  next: ThemeMode | null; // null: the button is disabled
  hint: string;
}

export function themeButton(t: Translate, mode: ThemeMode): ThemeButton {
  const next = toggledMode(mode);
  if (next) return { next, hint: t('topbar.theme') };
  return { next: null, hint: t('topbar.themeLocked', { mode: t(`settings.general.themes.${mode}`) }) };
}

// What an edited title becomes: null keeps the old one (blank or unchanged).
export function editedTitle(previous: string, typed: string): string | null {
  const title = typed.trim();
  return title === '' || title === previous ? null : title;
}
