// The translate function of lib/ and messageView.ts and the language's number format. The
// message list asks i18next once and hands both to its parts through a context (useMessageT,
// useNumberFormat): a long conversation mounts hundreds of parts, and a translation hook in each
// was a large share of its scrolling cost. Both stay the same objects while the language stays.
import { createContext, createElement, useContext, useMemo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { localeTag, type Translate } from '../../i18n';
import { numberFormatter } from './messageView';

interface MessageText {
  t: Translate;
  format: (n: number) => string;
}

const MessageTextContext = createContext<MessageText | null>(null);

export function MessageTextProvider({ children }: { children: ReactNode }) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const value = useMemo<MessageText>(
    () => ({ t: (key, options) => String(t(key, options ?? {})), format: numberFormatter(localeTag(language)) }),
    [t, language],
  );
  return createElement(MessageTextContext.Provider, { value }, children);
}

function useMessageText(): MessageText {
  const value = useContext(MessageTextContext);
  if (!value) throw new Error('message parts need a MessageTextProvider above them');
  return value;
}

// For a component outside the message parts: asks i18next itself.
export function useT(): Translate {
  const { t } = useTranslation();
  return useMemo<Translate>(() => (key, options) => String(t(key, options ?? {})), [t]);
}

export function useMessageT(): Translate {
  return useMessageText().t;
}

export function useNumberFormat(): (n: number) => string {
  return useMessageText().format;
}
