import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import { call, on } from './backend';
import { i18n, translatorFor } from './i18n';
import { pageEvents } from './state/events';
import { createEventPump, nextFrame } from './state/pump';
import { createAppStore, type Backend } from './state/store';
import { createThemeController } from './theme/theme';
import './app.css';

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null; // storage disabled: the defaults apply
  }
}

const backend: Backend = { call: (method, args = []) => call(method, args) };
const storage = pageStorage();
const theme = createThemeController({
  storage,
  media: typeof window.matchMedia === 'function' ? window : null,
  root: document.documentElement,
});
// Browser mode has no save dialog: the exported document is handed over as a download.
function download(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

const store = createAppStore({ backend, t: translatorFor(i18n), storage, language: () => i18n.language, download });

const events = createEventPump((name, payload) => store.getState().handleEvent(name, payload), nextFrame);
for (const name of pageEvents) {
  on(name, (payload) => events.push(name, payload));
}

void store.getState().start();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App store={store} backend={backend} i18n={i18n} browserLanguage={() => navigator.language} theme={theme} />
    </StrictMode>,
  );
}
