// The colour tokens of every theme as the loaded style sheets define them, for the swatches of
// the design-system page, and which palette each theme mode shows. Read from the page, so the
// swatches can never disagree with the themes.
import { themeTokens } from '../theme/contrast';
import { resolveTheme, themeModes, type ResolvedTheme, type ThemeMode } from '../theme/theme';

export const colorTokens = [
  '--bg',
  '--panel',
  '--raised',
  '--border',
  '--text',
  '--muted',
  '--accent',
  '--accent-text',
  '--error',
  '--success',
  '--focus',
] as const;

export interface Swatch {
  mode: ThemeMode;
  theme: ResolvedTheme;
  tokens: Record<string, string>; // token name to its value; a token a theme lacks is absent
}

// The text of every rule the page can read. A sheet from another origin refuses to list its
// rules; it holds no theme of ours.
export function styleSheetText(sheets: Iterable<CSSStyleSheet>): string {
  const parts: string[] = [];
  for (const sheet of sheets) {
    try {
      for (const rule of Array.from(sheet.cssRules)) parts.push(rule.cssText);
    } catch {
      // unreadable sheet: skipped
    }
  }
  return parts.join('\n');
}

// One swatch per theme mode, "system" showing the palette it currently resolves to.
export function themeSwatches(cssText: string, systemDark: boolean): Swatch[] {
  const themes = themeTokens(cssText);
  return themeModes.map((mode) => {
    const theme = resolveTheme(mode, systemDark);
    const all = themes.get(theme) ?? {};
    const tokens: Record<string, string> = {};
    for (const name of colorTokens) {
      const value = all[name];
      if (value !== undefined) tokens[name] = value;
    }
    return { mode, theme, tokens };
  });
}
