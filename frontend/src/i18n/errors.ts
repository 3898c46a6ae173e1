// The back end's coded errors in the page's language. A failed call and a run's final error may
// carry a code and its parameters next to the back end's own (Russian) text; a code we know, with
// the parameters its text needs, is shown in the interface language, anything else as sent.

import type { Translate } from './index';

// A coded error's values, as the wire carries them.
export type ErrorParams = Record<string, string | number>;

// Each known code with the parameters its text cannot do without.
const codeParams: ReadonlyMap<string, readonly string[]> = new Map([
  ['tool_loop', []],
  ['max_iterations', []],
  ['deadline_exceeded', []],
  ['repetition', []],
  ['http_status', ['status']],
  ['provider_unsupported', ['provider']],
  ['provider_not_found', ['provider']],
  ['provider_inactive', ['provider']],
  ['model_not_discovered', ['model', 'provider']],
  ['model_disabled', ['model', 'provider']],
  ['model_not_in_catalog', ['model']],
  ['provider_cannot_list', ['provider']],
  ['no_models_listed', []],
]);

// The statuses with a text of their own; any other reads "API error (HTTP n)".
const namedStatuses = new Set([401, 403, 404, 408, 413, 422, 429, 500, 502, 503]);

function isValue(v: unknown): v is string | number {
  return typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v));
}

// The parameters of a reply or payload: its string and number members; undefined when there are
// none, the way the wire leaves them out.
export function readErrorParams(value: unknown): ErrorParams | undefined {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const out: ErrorParams = {};
  let any = false;
  for (const [k, v] of Object.entries(value)) {
    if (!isValue(v)) continue;
    out[k] = v;
    any = true;
  }
  return any ? out : undefined;
}

// The text of a coded error in the translator's language; the fallback (the back end's text) for
// no code, a code we do not know, or one whose parameters are missing.
export function errorMessage(
  t: Translate,
  code: string | undefined,
  params: Readonly<Record<string, unknown>> | undefined,
  fallbackText: string,
): string {
  const needs = code === undefined ? undefined : codeParams.get(code);
  if (needs === undefined) return fallbackText;
  const values: ErrorParams = {};
  for (const name of needs) {
    const v = params?.[name];
    if (!isValue(v)) return fallbackText;
    values[name] = v;
  }
  if (code === 'http_status') {
    // The back end's parameters are text: a status comes as its digits.
    const raw = values['status'];
    const status = typeof raw === 'string' && /^[1-5][0-9]{2}$/.test(raw) ? Number(raw) : raw;
    if (typeof status !== 'number' || !Number.isInteger(status)) return fallbackText;
    return namedStatuses.has(status) ? t(`errors.http_status.${status}`) : t('errors.http_status.other', { status });
  }
  return t(`errors.${code}`, values);
}
