// How components reach the store, and through it the back end: it is provided once at the root,
// so a component test can render any piece over a store (and a fake back end) of its own. The
// back end itself is provided as well for the screens that still call it directly (usage).
import { createContext, useContext } from 'react';
import { useStore } from 'zustand';
import type { StoreApi } from 'zustand/vanilla';

import type { AppState, Backend } from './store';

export const AppStoreContext = createContext<StoreApi<AppState> | null>(null);
export const BackendContext = createContext<Backend | null>(null);

export function useAppStore(): StoreApi<AppState> {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error('useAppStore outside AppStoreContext');
  return store;
}

// Subscribes to one slice of the state; the component re-renders only when that slice changes.
export function useApp<T>(selector: (s: AppState) => T): T {
  return useStore(useAppStore(), selector);
}

export function useBackend(): Backend {
  const backend = useContext(BackendContext);
  if (!backend) throw new Error('useBackend outside BackendContext');
  return backend;
}
