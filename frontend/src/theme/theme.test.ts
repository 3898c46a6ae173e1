import { describe, expect, it } from 'vitest';
import { createThemeController, readThemeMode, resolveTheme, themeKey, toggledMode, type MediaSource, type ThemeMode } from './theme';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

// A dark-mode query whose answer the test flips, firing the change listeners like a browser.
function fakeMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, fn: () => void) => void listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => void listeners.delete(fn),
  };
  const media = { matchMedia: () => query } as unknown as MediaSource;
  const flip = (next: boolean) => {
    query.matches = next;
    for (const fn of listeners) fn();
  };
  return { media, flip, listeners };
}

function fakeRoot() {
  const attrs: Record<string, string> = {};
  return { attrs, setAttribute: (n: string, v: string) => void (attrs[n] = v) };
}

describe('theme mode', () => {
  it.each<[string | null, ThemeMode]>([
    [null, 'system'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['contrast', 'contrast'],
    ['purple', 'system'],
    ['', 'system'],
  ])('stored %j reads as %s', (stored, mode) => {
    expect(readThemeMode(memoryStorage(stored === null ? {} : { [themeKey]: stored }))).toBe(mode);
  });

  it('reads "system" when the storage throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    expect(readThemeMode(broken)).toBe('system');
  });

  it.each<[ThemeMode, boolean, string]>([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['contrast', false, 'contrast'],
  ])('%s with OS dark=%s resolves to %s', (mode, dark, resolved) => {
    expect(resolveTheme(mode, dark)).toBe(resolved);
  });

  it('toggles only between light and dark', () => {
    expect(toggledMode('light')).toBe('dark');
    expect(toggledMode('dark')).toBe('light');
    expect(toggledMode('system')).toBeNull();
    expect(toggledMode('contrast')).toBeNull();
  });
});

describe('theme controller', () => {
  it('follows the OS preference in system mode and stops when a fixed mode is chosen', () => {
    const storage = memoryStorage();
    const { media, flip } = fakeMedia(false);
    const root = fakeRoot();
    const theme = createThemeController({ storage, media, root });
    expect(root.attrs['data-theme']).toBe('light');
    flip(true);
    expect(root.attrs['data-theme']).toBe('dark');

    theme.setMode('light');
    expect(storage.data.get(themeKey)).toBe('light');
    expect(root.attrs['data-theme']).toBe('light');
    flip(false);
    flip(true);
    expect(root.attrs['data-theme']).toBe('light');
  });

  it('starts from the stored mode and tells subscribers about mode changes', () => {
    const storage = memoryStorage({ [themeKey]: 'contrast' });
    const { media, listeners } = fakeMedia(true);
    const root = fakeRoot();
    const theme = createThemeController({ storage, media, root });
    expect(root.attrs['data-theme']).toBe('contrast');

    let notified = 0;
    theme.subscribe(() => notified++);
    // Same look (OS is dark) but a different mode: the settings must still hear of it.
    theme.setMode('dark');
    theme.setMode('system');
    expect(notified).toBe(2);
    expect(theme.mode()).toBe('system');

    theme.dispose();
    expect(listeners.size).toBe(0);
  });

  it('still applies a mode when the storage refuses to keep it', () => {
    const broken = {
      getItem: () => null,
      setItem: () => {
        throw new Error('quota');
      },
    };
    const root = fakeRoot();
    const theme = createThemeController({ storage: broken, media: null, root });
    theme.setMode('dark');
    expect(root.attrs['data-theme']).toBe('dark');
  });
});
