// The first-run setup without React: the catalog cards the user fills in, when the start button is
// enabled, what goes to SaveBootstrapConfig and how its outcome reads. Plain data in, plain data
// out; the screen renders it.
import type { Translate } from '../i18n';

export interface CatalogModel {
  id: string;
  name: string;
  context_window: number;
  can_reason: boolean;
}

export interface CatalogProvider {
  id: string;
  name: string;
  api_key_env: string;
  default_endpoint: string;
  models: CatalogModel[] | null;
}

export interface ProviderCard {
  id: string;
  open: boolean;
  name: string;
  apiKey: string;
  endpoint: string;
}

export interface BootstrapProvider {
  id: string;
  name: string;
  api_key: string;
  endpoint: string;
}

const describedIds = new Set(['openai', 'yandex', 'zai', 'sber']);

export function providerDescription(t: Translate, provider: CatalogProvider): string {
  if (describedIds.has(provider.id)) return t(`bootstrap.descriptions.${provider.id}`);
  return t('bootstrap.descriptions.models', { count: provider.models?.length ?? 0 });
}

// The catalog as the back end sent it may be null or hold malformed entries; drop what cannot
// become a card instead of failing the whole screen.
export function catalogFrom(value: unknown): CatalogProvider[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: CatalogProvider[] = [];
  for (const entry of value as Partial<CatalogProvider>[]) {
    if (typeof entry !== 'object' || entry === null || typeof entry.id !== 'string' || entry.id === '') continue;
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    out.push({
      id: entry.id,
      name: typeof entry.name === 'string' && entry.name !== '' ? entry.name : entry.id,
      api_key_env: typeof entry.api_key_env === 'string' ? entry.api_key_env : '',
      default_endpoint: typeof entry.default_endpoint === 'string' ? entry.default_endpoint : '',
      models: Array.isArray(entry.models) ? entry.models : [],
    });
  }
  return out;
}

export function initialCards(catalog: CatalogProvider[]): ProviderCard[] {
  return catalog.map((p) => ({ id: p.id, open: false, name: p.name, apiKey: '', endpoint: p.default_endpoint }));
}

// A key of blanks is no key: the back end keeps keys untrimmed, so one made of spaces would be
// saved and then fail every request.
function hasKey(card: ProviderCard): boolean {
  return card.apiKey.trim() !== '';
}

export function canStart(cards: ProviderCard[], saving: boolean): boolean {
  return !saving && cards.some((c) => c.open && hasKey(c));
}

// Only opened cards with a key are set up; a closed card keeps what was typed but is not sent.
export function bootstrapPayload(cards: ProviderCard[]): BootstrapProvider[] {
  return cards
    .filter((c) => c.open && hasKey(c))
    .map((c) => ({ id: c.id, name: c.name.trim(), api_key: c.apiKey, endpoint: c.endpoint.trim() }));
}

export function updateCard(cards: ProviderCard[], id: string, patch: Partial<Omit<ProviderCard, 'id'>>): ProviderCard[] {
  return cards.map((c) => (c.id === id ? { ...c, ...patch } : c));
}

export type SaveOutcome = { ok: true } | { ok: false; message: string };

// The error's own text when it has one, else the fixed failure text.
export function saveFailureText(t: Translate, err: unknown): string {
  if (err instanceof Error && err.message.trim() !== '') return err.message;
  if (typeof err === 'string' && err.trim() !== '') return err;
  return t('bootstrap.saveFailed');
}

// The store's operations the first-run screen uses.
export interface SetupBackend {
  catalogProviders(): Promise<unknown>;
  saveBootstrapConfig(payload: string): Promise<void>;
  saveConfig(patch: Record<string, unknown>): Promise<void>;
}

// Saves the setup. The back end writes a fresh configuration whose locale is "system", so a
// language picked on this screen is stored again afterwards; losing it is not worth failing the
// setup over.
export async function saveBootstrap(
  backend: SetupBackend,
  t: Translate,
  cards: ProviderCard[],
  chosenLocale: string | null,
): Promise<SaveOutcome> {
  const payload = bootstrapPayload(cards);
  if (payload.length === 0) return { ok: false, message: t('bootstrap.saveFailed') };
  try {
    await backend.saveBootstrapConfig(JSON.stringify(payload));
  } catch (err) {
    return { ok: false, message: saveFailureText(t, err) };
  }
  if (chosenLocale !== null) {
    try {
      await backend.saveConfig({ locale: chosenLocale });
    } catch {
      // The setup itself succeeded; the language falls back to the browser's.
    }
  }
  return { ok: true };
}

// Stores the chosen language; the caller applies it at once whatever the answer. False when the
// back end refused, so the caller can log it.
export async function storeLanguage(backend: SetupBackend, language: string): Promise<boolean> {
  try {
    await backend.saveConfig({ locale: language });
    return true;
  } catch {
    return false;
  }
}
