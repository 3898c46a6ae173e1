// The translate function of lib/ and messageView.ts, stable while the language stays, and the
// number format of the language.
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';

import { localeTag, type Translate } from '../../i18n';
import { numberFormatter } from './messageView';

export function useT(): Translate {
  const { t } = useTranslation();
  return useMemo<Translate>(() => (key, options) => String(t(key, options ?? {})), [t]);
}

export function useNumberFormat(): (n: number) => string {
  const { i18n } = useTranslation();
  const language = i18n.language;
  return useMemo(() => numberFormatter(localeTag(language)), [language]);
}
