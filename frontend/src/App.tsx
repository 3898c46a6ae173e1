// The page's root: picks the screen for the store's start-up phase, keeps the interface language
// in step with the configured locale, and catches rendering failures.
import { useCallback, useEffect } from 'react';
import type { i18n as I18n } from 'i18next';
import { I18nextProvider } from 'react-i18next';
import { useStore } from 'zustand';
import type { StoreApi } from 'zustand/vanilla';

import { pickLanguage, type Language } from './i18n';
import { FirstRun } from './screens/FirstRun';
import { Loading } from './screens/Loading';
import { ErrorBoundary, StartupError } from './screens/StartupError';
import { ChatScreen } from './chat/ChatScreen';
import { AppStoreContext, BackendContext } from './state/context';
import type { AppState, Backend } from './state/store';
import { ThemeContext } from './theme/context';
import type { ThemeController } from './theme/theme';

export interface AppProps {
  store: StoreApi<AppState>;
  backend: Backend; // the store's own, for the screens that call it directly
  i18n: I18n;
  browserLanguage: () => string | undefined;
  theme: ThemeController | null;
}

function Screens({ store, i18n, browserLanguage }: AppProps) {
  const phase = useStore(store, (s) => s.phase);
  const locale = useStore(store, (s) => s.locale);
  const language = pickLanguage(locale, browserLanguage());

  useEffect(() => {
    if (i18n.language !== language) void i18n.changeLanguage(language);
    document.documentElement.lang = language;
  }, [i18n, language]);

  const restart = useCallback(() => void store.getState().start(), [store]);
  const applyLanguage = useCallback((next: Language) => store.setState({ locale: next }), [store]);

  switch (phase) {
    case 'loading':
      return <Loading />;
    case 'error':
      return <StartupError onRetry={restart} />;
    case 'bootstrap':
      return <FirstRun language={language} onLanguage={applyLanguage} onDone={restart} />;
    case 'ready':
      return <ChatScreen />;
  }
}

export function App(props: AppProps) {
  const restart = useCallback(() => void props.store.getState().start(), [props.store]);
  return (
    <I18nextProvider i18n={props.i18n}>
      <AppStoreContext.Provider value={props.store}>
        <BackendContext.Provider value={props.backend}>
          <ThemeContext.Provider value={props.theme}>
            <ErrorBoundary onRetry={restart}>
              <Screens {...props} />
            </ErrorBoundary>
          </ThemeContext.Provider>
        </BackendContext.Provider>
      </AppStoreContext.Provider>
    </I18nextProvider>
  );
}
