// The theme mode kept in the page's local storage and the look it resolves to. "system" follows
// the operating system's dark-mode preference, also when that changes while the page is open.
// Plain functions over injected storage and media queries; the page's UI thread only.

export type ThemeMode = 'system' | 'light' | 'dark' | 'contrast';
export type ResolvedTheme = 'light' | 'dark' | 'contrast';

export const themeKey = 'orvex-theme';
export const themeModes: readonly ThemeMode[] = ['system', 'light', 'dark', 'contrast'];
const darkQuery = '(prefers-color-scheme: dark)';

type ThemeStorage = Pick<Storage, 'getItem' | 'setItem'> | null | undefined;

export function isThemeMode(value: unknown): value is ThemeMode {
  return typeof value === 'string' && (themeModes as readonly string[]).includes(value);
}

// An unknown or unreadable value means "system": a stale entry must not lock the page in a mode.
export function readThemeMode(storage: ThemeStorage): ThemeMode {
  try {
    const value = storage?.getItem(themeKey);
    return isThemeMode(value) ? value : 'system';
  } catch {
    return 'system';
  }
}

// False when the storage refused; the mode still applies for this page load.
export function storeThemeMode(storage: ThemeStorage, mode: ThemeMode): boolean {
  try {
    storage?.setItem(themeKey, mode);
    return storage != null;
  } catch {
    return false;
  }
}

export function resolveTheme(mode: ThemeMode, systemDark: boolean): ResolvedTheme {
  if (mode === 'system') return systemDark ? 'dark' : 'light';
  return mode;
}

// The quick light/dark switch only makes sense when the mode is one of those two.
export function toggledMode(mode: ThemeMode): ThemeMode | null {
  if (mode === 'light') return 'dark';
  if (mode === 'dark') return 'light';
  return null;
}

export interface MediaSource {
  matchMedia(query: string): Pick<MediaQueryList, 'matches' | 'addEventListener' | 'removeEventListener'>;
}

export interface ThemeController {
  mode(): ThemeMode;
  resolved(): ResolvedTheme;
  setMode(mode: ThemeMode): void;
  subscribe(listener: () => void): () => void;
  dispose(): void;
}

// Keeps the root element's data-theme attribute in step with the mode and the OS preference.
export function createThemeController(deps: {
  storage: ThemeStorage;
  media: MediaSource | null;
  root: { setAttribute(name: string, value: string): void } | null;
}): ThemeController {
  let mode = readThemeMode(deps.storage);
  const query = deps.media?.matchMedia(darkQuery) ?? null;
  const listeners = new Set<() => void>();
  const resolved = (): ResolvedTheme => resolveTheme(mode, query?.matches ?? false);
  let shown: ResolvedTheme | null = null;

  const apply = (): void => {
    const next = resolved();
    if (next === shown) return;
    shown = next;
    deps.root?.setAttribute('data-theme', next);
    for (const listener of [...listeners]) listener();
  };
  const onSystemChange = (): void => apply();
  query?.addEventListener('change', onSystemChange);
  apply();

  return {
    mode: () => mode,
    resolved,
    setMode(next) {
      if (!isThemeMode(next)) return;
      const changed = next !== mode;
      mode = next;
      storeThemeMode(deps.storage, next);
      shown = changed ? null : shown;
      apply();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose() {
      query?.removeEventListener('change', onSystemChange);
      listeners.clear();
    },
  };
}
