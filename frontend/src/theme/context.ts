// Hands the page's theme controller to the screens that show or change the mode.
import { createContext, useContext, useSyncExternalStore } from 'react';
import type { ResolvedTheme, ThemeController, ThemeMode } from './theme';

export const ThemeContext = createContext<ThemeController | null>(null);

// The current mode and look, re-rendering on change; null outside a provider.
export function useTheme(): { mode: ThemeMode; resolved: ResolvedTheme; setMode: (mode: ThemeMode) => void } | null {
  const controller = useContext(ThemeContext);
  const subscribe = (listener: () => void) => controller?.subscribe(listener) ?? (() => {});
  const mode = useSyncExternalStore(subscribe, () => controller?.mode() ?? 'system');
  const resolved = useSyncExternalStore(subscribe, () => controller?.resolved() ?? 'light');
  if (!controller) return null;
  return { mode, resolved, setMode: (next) => controller.setMode(next) };
}
