// Test support: renders a piece of the chat over a real store whose back end is a table of fake
// operations, and records every call made to it.
import { render, type RenderResult } from '@testing-library/react';
import type { ReactElement } from 'react';
import { I18nextProvider } from 'react-i18next';

import { createI18n, translatorFor } from '../../i18n';
import { AppStoreContext, BackendContext } from '../../state/context';
import { createAppStore, type AppData, type Backend } from '../../state/store';
import type { Conversation } from '../../state/types';

export type Handler = (...args: unknown[]) => unknown;

// A back end answering from the table (null for a method it lacks; a handler that throws makes
// the call fail), recording every call.
export function fakeBackend(handlers: Record<string, Handler> = {}) {
  const calls: [string, unknown[]][] = [];
  const backend: Backend = {
    call(method, args = []) {
      calls.push([method, args]);
      try {
        return Promise.resolve(handlers[method]?.(...args) ?? null);
      } catch (err) {
        return Promise.reject(err);
      }
    },
  };
  return { backend, calls, named: (m: string) => calls.filter(([n]) => n === m).map(([, args]) => args) };
}

export function renderWithStore(ui: ReactElement, handlers: Record<string, Handler> = {}, state: Partial<AppData> = {}) {
  const { backend, calls, named } = fakeBackend(handlers);
  const i18n = createI18n('ru');
  // Timers that never fire: no save or time-out outlives a test.
  const store = createAppStore({
    backend,
    t: translatorFor(i18n),
    log: () => {},
    timers: { setTimeout: () => 0, clearTimeout: () => {} },
    newId: (() => {
      let n = 0;
      return () => `id-${++n}`;
    })(),
  });
  store.setState({ phase: 'ready', ...state });
  const result: RenderResult = render(
    <I18nextProvider i18n={i18n}>
      <AppStoreContext.Provider value={store}>
        <BackendContext.Provider value={backend}>{ui}</BackendContext.Provider>
      </AppStoreContext.Provider>
    </I18nextProvider>,
  );
  return { ...result, store, calls, named };
}

export function conversation(over: Partial<Conversation> = {}): Conversation {
  return { id: 'c1', title: 'Первый', messages: [], messagesLoaded: true, createdAt: 0, projectId: 'default', model: '', ...over };
}
