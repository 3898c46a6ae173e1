// The interface languages: i18next set up with the Russian and English resources (Russian is
// the fallback), the rule that turns the configured locale into a language, the date locale of
// each language, the debug line's composition and (errors.ts) the back end's coded errors. The
// shared instance is module state: use it from the UI thread.

import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';

import { en } from './en';
import { ru } from './ru';

export { errorMessage, readErrorParams, type ErrorParams } from './errors';

export type Language = 'ru' | 'en';

export const fallbackLanguage: Language = 'ru';

export const resources = {
  ru: { translation: ru },
  en: { translation: en },
} as const;

// What lib/ needs from a translator: a key (with i18next's plural handling when options carry
// "count") and interpolation values.
export type Translate = (key: string, options?: Record<string, unknown>) => string;

// The configured locale decides; "system", an empty value or one we do not ship follows the
// browser: English only when its language is English, Russian otherwise.
export function pickLanguage(locale: string | null | undefined, browserLanguage: string | null | undefined): Language {
  const wanted = (locale ?? '').trim().toLowerCase();
  if (wanted === 'ru' || wanted === 'en') return wanted;
  return (browserLanguage ?? '').trim().toLowerCase().startsWith('en') ? 'en' : 'ru';
}

// The BCP 47 tag whose number and date formats a language's texts use.
export function localeTag(language: string): string {
  return language === 'en' ? 'en-US' : 'ru-RU';
}

// A separate instance per call, so tests and the page never share language state by accident.
export function createI18n(language: Language = fallbackLanguage, react = true): I18n {
  const instance = i18next.createInstance();
  if (react) instance.use(initReactI18next);
  void instance.init({
    resources,
    lng: language,
    fallbackLng: fallbackLanguage,
    supportedLngs: ['ru', 'en'],
    initAsync: false, // resources are bundled: be ready before the first render
    interpolation: { escapeValue: false }, // React escapes; the Markdown export wants raw text
    returnNull: false,
  });
  return instance;
}

export const i18n = createI18n();

// Translates into the shared instance's language at the moment of each call, so texts made
// outside React (a failed call's message) follow the language the page switched to.
export const pageT: Translate = (key, options) => String(i18n.t(key, options ?? {}));

// A translator fixed to a language, or, without one, following the instance's language as it
// changes (the store's texts, such as a new chat's title, are made long after start-up).
export function translatorFor(instance: I18n, language?: Language): Translate {
  if (language === undefined) return (key, options) => String(instance.t(key, options ?? {}));
  const t = instance.getFixedT(language);
  return (key, options) => String(t(key, options ?? {}));
}

export interface ContextStats {
  messages: number;
  tokens: number;
  blocks: number;
}

// Counts as the nested plural phrases need them: whole, non-negative numbers.
function countOf(n: number): number {
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

// The first line of a debug message. The texts format the numbers for the language themselves.
export function debugContextLine(t: Translate, stats: ContextStats): string {
  const messages = countOf(stats.messages);
  return t('chat.debugContext', {
    count: messages,
    messages,
    tokens: countOf(stats.tokens),
    blocks: countOf(stats.blocks),
  });
}

// The text of the debug message appended after a run in debug mode.
export function debugMessageText(t: Translate, stats: ContextStats, workingMemory: string): string {
  return `${debugContextLine(t, stats)}\n\n${workingMemory}`;
}
