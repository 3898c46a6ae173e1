import { beforeAll, describe, expect, it } from 'vitest';

import { bodyTextRatio, contrastRatio, parseColor, relativeLuminance, themeTokens, type Rgb } from './contrast';
import { resolveTheme, themeModes } from './theme';

describe('parseColor', () => {
  it.each([
    ['rgb(23, 23, 28)', [23, 23, 28]],
    ['rgb(0,0,0)', [0, 0, 0]],
    ['  RGB( 255 , 255 , 255 ) ', [255, 255, 255]],
    ['#777', [119, 119, 119]],
    ['#2E5CDC', [46, 92, 220]],
  ])('%s', (text, rgb) => {
    expect(parseColor(text)).toEqual(rgb);
  });

  it.each(['rgb(256, 0, 0)', 'rgba(0, 0, 0, 0.5)', '#12345', 'red', '', 'rgb(1, 2)'])('rejects %j', (text) => {
    expect(parseColor(text)).toBeNull();
  });
});

describe('contrastRatio', () => {
  const black: Rgb = [0, 0, 0];
  const white: Rgb = [255, 255, 255];
  it.each<[string, Rgb, Rgb, number]>([
    ['black on white', black, white, 21],
    ['white on black', white, black, 21],
    ['#777 on white', [119, 119, 119], white, 4.48],
    ['#767676 on white', [118, 118, 118], white, 4.54],
    ['a colour on itself', [46, 92, 220], [46, 92, 220], 1],
    ['pure red on white', [255, 0, 0], white, 4],
  ])('%s', (_name, a, b, ratio) => {
    expect(contrastRatio(a, b)).toBeCloseTo(ratio, 2);
  });

  it('puts #777 below and #767676 above the body-text ratio', () => {
    expect(contrastRatio([119, 119, 119], white)).toBeLessThan(bodyTextRatio);
    expect(contrastRatio([118, 118, 118], white)).toBeGreaterThanOrEqual(bodyTextRatio);
  });

  it('takes the dark end of the sRGB curve linearly', () => {
    // 10/255 lies below the curve's knee: luminance is the scaled value divided by 12.92.
    expect(relativeLuminance([10, 10, 10])).toBeCloseTo(10 / 255 / 12.92, 6);
  });
});

describe('themeTokens', () => {
  it('reads every theme a rule names, later rules overriding earlier ones', () => {
    const sheet = `
      /* a { --bg: #fff; } */
      :root,
      :root[data-theme='dark'] { color-scheme: dark; --bg: #000; --text: #fff; }
      :root[data-theme="light"] { --bg: #fff; --text: #000 }
      .button { --bg: #123; }
      :root[data-theme=dark] { --text: #eee; }
    `;
    const themes = themeTokens(sheet);
    expect(Object.fromEntries(themes)).toEqual({
      dark: { '--bg': '#000', '--text': '#eee' },
      light: { '--bg': '#fff', '--text': '#000' },
    });
  });
});

// Body text and the other pairs people have to read, as foreground on background.
const readablePairs: [string, string][] = [
  ['--text', '--bg'],
  ['--text', '--panel'],
  ['--text', '--raised'],
  ['--muted', '--bg'],
  ['--muted', '--panel'],
  ['--accent-text', '--accent'],
  ['--error', '--bg'],
  ['--error', '--panel'],
  ['--accent', '--bg'],
];

// Every theme mode the user can pick, the system mode once for each operating-system preference.
const shownThemes = themeModes.flatMap((mode) =>
  mode === 'system'
    ? [
        { mode: 'system (light)', theme: resolveTheme(mode, false) },
        { mode: 'system (dark)', theme: resolveTheme(mode, true) },
      ]
    : [{ mode, theme: resolveTheme(mode, false) }],
);

// The test runner hands style sheets to tests as empty modules, so the sheet is read from disk.
// The page has no Node types; the runner has Node.
interface FileSystem {
  readFileSync(path: string, encoding: 'utf8'): string;
}
async function readStyleSheet(): Promise<string> {
  const fsModule = 'node:fs';
  const fs = (await import(/* @vite-ignore */ fsModule)) as FileSystem;
  // Through a variable, so the bundler does not turn the address into an asset's; and as a path,
  // since the DOM's URL class is not the one Node accepts.
  const here = import.meta.url;
  return fs.readFileSync(decodeURIComponent(new URL('../app.css', here).pathname), 'utf8');
}

describe('theme colours of the style sheet', () => {
  let themes = new Map<string, Record<string, string>>();
  beforeAll(async () => {
    themes = themeTokens(await readStyleSheet());
  });

  const cases = shownThemes.flatMap(({ mode, theme }) =>
    readablePairs.map(([fg, bg]) => ({ mode, theme, fg, bg })),
  );

  it.each(cases)('$mode: $fg on $bg reaches AA for body text', ({ theme, fg, bg }) => {
    const tokens = themes.get(theme);
    expect(tokens, `no rule for the ${theme} theme`).toBeDefined();
    const foreground = parseColor(tokens?.[fg] ?? '');
    const background = parseColor(tokens?.[bg] ?? '');
    expect(foreground, `${theme} ${fg}: ${tokens?.[fg]}`).not.toBeNull();
    expect(background, `${theme} ${bg}: ${tokens?.[bg]}`).not.toBeNull();
    const ratio = contrastRatio(foreground!, background!);
    expect(ratio, `${theme} ${fg} on ${bg} is ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(bodyTextRatio);
  });
});
