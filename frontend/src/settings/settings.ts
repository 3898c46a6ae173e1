// The settings screen without React: the provider cards built from the back end's answers, what an
// edit or a model's metadata change sends, which catalog providers can be added, the models page's
// search and grouping. Plain data in, plain data out.
import type { Translate } from '../i18n';
import type { CatalogProvider } from '../screens/firstRun';
import type { ModelInfo } from '../state/types';
import { contextThousands, modelName } from '../chat/top/topBar';

// GetConfiguredProviders' entries.
export interface ProviderStatus {
  id: string;
  name: string;
  enabled: boolean;
  has_key: boolean;
  model_count: number;
}

// GetConfig's per-provider entries.
export interface ProviderStatusDTO {
  name: string;
  endpoint: string;
  has_key: boolean;
  key_hint: string;
  enabled: boolean;
}

export interface ConfigDTO {
  default_model: string;
  providers: Record<string, ProviderStatusDTO> | null;
  debug: boolean;
  disable_condense: boolean;
  locale: string;
}

export interface ProviderCardData {
  id: string;
  name: string;
  enabled: boolean;
  hasKey: boolean;
  keyHint: string;
  endpoint: string;
}

// The configured list decides which providers exist; the configuration adds what only it knows
// (endpoint, key hint) and stands in for the list when that is empty or failed to load.
export function providerCards(configured: readonly ProviderStatus[] | null, config: ConfigDTO | null): ProviderCardData[] {
  const fromConfig = config?.providers ?? {};
  const cards: ProviderCardData[] =
    configured && configured.length > 0
      ? configured.map((p) => ({
          id: p.id,
          name: p.name || fromConfig[p.id]?.name || p.id,
          enabled: p.enabled,
          hasKey: p.has_key,
          keyHint: fromConfig[p.id]?.key_hint ?? '',
          endpoint: fromConfig[p.id]?.endpoint ?? '',
        }))
      : Object.entries(fromConfig).map(([id, p]) => ({
          id,
          name: p.name || id,
          enabled: p.enabled,
          hasKey: p.has_key,
          keyHint: p.key_hint,
          endpoint: p.endpoint,
        }));
  return cards.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

export interface LoadFailures {
  configured: boolean;
  config: boolean;
  catalog: boolean;
}

// "Не удалось загрузить: ..." naming what failed, or empty when everything loaded.
export function loadFailureText(t: Translate, failed: LoadFailures): string {
  const parts: string[] = [];
  if (failed.configured) parts.push(t('settings.providers.parts.configured'));
  if (failed.config) parts.push(t('settings.providers.parts.config'));
  if (failed.catalog) parts.push(t('settings.providers.parts.catalog'));
  return parts.length === 0 ? '' : t('settings.providers.loadFailed', { parts: parts.join(', ') });
}

// GigaChat authenticates with the account's Authorization Key, which users confuse with a token.
export function keyLabelKey(providerId: string): string {
  return providerId === 'sber' ? 'settings.providers.authKey' : 'settings.providers.apiKey';
}

export interface ProviderForm {
  name: string;
  endpoint: string;
  apiKey: string; // empty: keep the stored key
}

export interface ProviderPatch {
  name?: string;
  endpoint?: string;
  api_key?: string;
}

// Only what changed, trimmed. A blank name or endpoint keeps the stored one (the back end would
// store it blank), and an endpoint that did not change is left out because sending it drops the
// provider's model settings.
export function providerPatch(card: Pick<ProviderCardData, 'name' | 'endpoint'>, form: ProviderForm): ProviderPatch | null {
  const patch: ProviderPatch = {};
  const name = form.name.trim();
  const endpoint = form.endpoint.trim();
  const key = form.apiKey.trim();
  if (name !== '' && name !== card.name) patch.name = name;
  if (endpoint !== '' && endpoint !== card.endpoint) patch.endpoint = endpoint;
  if (key !== '') patch.api_key = key;
  return Object.keys(patch).length === 0 ? null : patch;
}

// The catalog providers the add form offers: those not configured yet, and OpenAI always (it is
// the way to reach any compatible service, so adding it again replaces the configured one).
export function addableProviders(catalog: readonly CatalogProvider[], configuredIds: ReadonlySet<string>): CatalogProvider[] {
  return catalog.filter((p) => p.id === 'openai' || !configuredIds.has(p.id));
}

export interface ModelMetaForm {
  displayName: string;
  context: string; // tokens as typed; empty clears the override
  canReason: boolean;
}

export interface ModelMetaPatch {
  display_name?: string;
  context_window?: number;
  can_reason?: boolean;
}

export function modelMetaForm(model: ModelInfo): ModelMetaForm {
  return {
    displayName: model.custom_display_name ?? '',
    context: model.custom_context_window ? String(model.custom_context_window) : '',
    canReason: model.can_reason,
  };
}

// Only the changed fields; an empty name or context clears the override. "invalid" when the
// context is not a whole number of tokens.
export function modelMetaPatch(model: ModelInfo, form: ModelMetaForm): ModelMetaPatch | 'invalid' | null {
  const before = modelMetaForm(model);
  const patch: ModelMetaPatch = {};
  const name = form.displayName.trim();
  if (name !== before.displayName) patch.display_name = name;
  const typed = form.context.trim();
  if (typed !== '' && !/^\d{1,12}$/.test(typed)) return 'invalid';
  const context = typed === '' ? 0 : Number(typed);
  if (context !== (model.custom_context_window ?? 0)) patch.context_window = context;
  if (form.canReason !== before.canReason) patch.can_reason = form.canReason;
  return Object.keys(patch).length === 0 ? null : patch;
}

export function providerNameOf(model: ModelInfo): string {
  return model.provider_name || model.provider_id;
}

// The models page's search: case-insensitive, on the shown name, the id or the provider's name.
export function filterModels(models: readonly ModelInfo[], query: string): ModelInfo[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...models];
  return models.filter((m) => [modelName(m), m.id, providerNameOf(m)].some((field) => field.toLowerCase().includes(q)));
}

export const searchThreshold = 6;

export function needsSearch(models: readonly ModelInfo[]): boolean {
  return models.length > searchThreshold;
}

export interface ProviderModels {
  provider: string;
  models: ModelInfo[];
}

// Groups sorted by provider name; the back end's order inside a group.
export function groupByProvider(models: readonly ModelInfo[]): ProviderModels[] {
  const groups = new Map<string, ModelInfo[]>();
  for (const m of models) {
    const name = providerNameOf(m);
    const list = groups.get(name);
    if (list) list.push(m);
    else groups.set(name, [m]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([provider, list]) => ({ provider, models: list }));
}

export interface ModelSummary {
  name: string;
  provider: string;
  contextK: number; // 0: unknown
  canReason: boolean;
}

export function modelSummary(models: readonly ModelInfo[], current: string): ModelSummary | null {
  const model = models.find((m) => m.id === current);
  if (!model) return null;
  return { name: modelName(model), provider: providerNameOf(model), contextK: contextThousands(model), canReason: model.can_reason };
}

// A failed call's own text, or the fallback when it has none.
export function failureText(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message.trim() !== '') return err.message;
  if (typeof err === 'string' && err.trim() !== '') return err;
  return fallback;
}
