// Colour contrast as WCAG 2 defines it, and the theme tokens read back from the style sheet's
// text, so the themes can be checked against the ratio body text needs. Pure functions.

export type Rgb = readonly [number, number, number];

// The ratio body text needs at level AA.
export const bodyTextRatio = 4.5;

// "rgb(r, g, b)", "#rgb" or "#rrggbb"; null for anything else (named colours, alpha forms).
export function parseColor(text: string): Rgb | null {
  const value = text.trim().toLowerCase();
  const rgb = /^rgb\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*\)$/.exec(value);
  if (rgb) {
    const parts = [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])] as const;
    return parts.every((p) => p <= 255) ? parts : null;
  }
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(value)?.[1];
  if (hex === undefined) return null;
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex;
  return [parseInt(full.slice(0, 2), 16), parseInt(full.slice(2, 4), 16), parseInt(full.slice(4, 6), 16)];
}

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function relativeLuminance([r, g, b]: Rgb): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

// From 1 (the same colour) to 21 (black on white); the order of the two does not matter.
export function contrastRatio(a: Rgb, b: Rgb): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The custom properties ("--name": value) of every rule whose selector list names
// :root[data-theme='<theme>'], by theme. A later rule for a theme overrides an earlier one.
export function themeTokens(css: string): Map<string, Record<string, string>> {
  const themes = new Map<string, Record<string, string>>();
  const withoutComments = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const rule of withoutComments.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selectors = rule[1] ?? '';
    const body = rule[2] ?? '';
    const names = [...selectors.matchAll(/:root\[data-theme=['"]?([\w-]+)['"]?\]/g)].map((m) => m[1] ?? '');
    if (names.length === 0) continue;
    const tokens: Record<string, string> = {};
    for (const decl of body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);?/g)) tokens[decl[1] ?? ''] = (decl[2] ?? '').trim();
    for (const name of names) themes.set(name, { ...themes.get(name), ...tokens });
  }
  return themes;
}
