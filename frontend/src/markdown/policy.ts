// What a model answer may turn into on the page: which URLs become links or images, how a fenced
// block's info string is read, and the options handed to the formula and diagram renderers. The
// answer is outside input, so every decision here defaults to "plain text". Pure functions.

// Only these leave the page as clickable links; the window hands them to the desktop.
const linkProtocols = new Set(['http:', 'https:', 'mailto:']);

// Parses like the browser does (it strips tabs, newlines and surrounding control characters and
// ignores letter case in the scheme), so a scheme we check is the scheme the browser would follow.
function parseAbsolute(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null; // relative or malformed: there is no safe meaning for it on this page
  }
}

// The href a link may carry, or null when it must show as text.
export function safeLinkHref(url: string | null | undefined): string | null {
  if (!url) return null;
  const parsed = parseAbsolute(url);
  if (!parsed || !linkProtocols.has(parsed.protocol)) return null;
  return parsed.href;
}

// Raster or vector pictures embedded in the answer itself; SVG in an <img> runs no script.
const inlineImage = /^data:image\/(png|jpe?g|gif|webp|avif|bmp|svg\+xml)[;,]/i;

export type ImageDisplay =
  | { kind: 'inline'; src: string }
  // A remote picture is not fetched on its own: loading it would tell its server that the answer
  // was read (and a prompt-injected address could carry data out). The user may open it.
  | { kind: 'link'; href: string }
  | { kind: 'text' };

export function imageDisplay(src: string | null | undefined): ImageDisplay {
  if (!src) return { kind: 'text' };
  const trimmed = src.trim();
  if (inlineImage.test(trimmed)) return { kind: 'inline', src: trimmed };
  const parsed = parseAbsolute(trimmed);
  if (parsed && (parsed.protocol === 'http:' || parsed.protocol === 'https:')) return { kind: 'link', href: parsed.href };
  return { kind: 'text' };
}

// The filter for every URL-carrying attribute the Markdown converter produces: links keep only
// safe hrefs, images keep sources imageDisplay can use, anything else is dropped.
export function transformUrl(url: string, key: string): string | null {
  if (key === 'href') return safeLinkHref(url);
  if (key === 'src') return imageDisplay(url).kind === 'text' ? null : url.trim();
  return null;
}

export type FenceKind = 'code' | 'mermaid' | 'math';

export interface FenceInfo {
  kind: FenceKind;
  // The language as written after the fence, lower case; '' when none was given.
  language: string;
}

// The converter marks a fenced block's language as a "language-xxx" class; math from $$...$$
// arrives as "language-math".
export function fenceInfo(className: string | readonly string[] | null | undefined): FenceInfo {
  const classes = typeof className === 'string' ? className.split(/\s+/) : (className ?? []);
  const found = classes.find((c) => c.startsWith('language-'));
  const language = found ? found.slice('language-'.length).toLowerCase() : '';
  if (language === 'mermaid') return { kind: 'mermaid', language };
  if (language === 'math' || classes.includes('math-display') || classes.includes('math-inline')) {
    return { kind: 'math', language: 'math' };
  }
  return { kind: 'code', language };
}

// Names and aliases the highlighter is taught, mapped to the grammar that handles them. Anything
// else is shown without colours rather than guessed at.
const grammarOf: Record<string, string> = {
  ts: 'typescript', typescript: 'typescript', tsx: 'typescript', mts: 'typescript', cts: 'typescript',
  js: 'javascript', javascript: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript',
  json: 'json', jsonc: 'json', json5: 'json',
  bash: 'bash', sh: 'bash', zsh: 'bash', shell: 'bash',
  console: 'shell', shellsession: 'shell',
  python: 'python', py: 'python',
  go: 'go', golang: 'go',
  rust: 'rust', rs: 'rust',
  c: 'c', h: 'c',
  cpp: 'cpp', 'c++': 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp', hh: 'cpp',
  java: 'java',
  yaml: 'yaml', yml: 'yaml',
  toml: 'ini', ini: 'ini',
  sql: 'sql',
  diff: 'diff', patch: 'diff',
  markdown: 'markdown', md: 'markdown',
  html: 'xml', xml: 'xml', svg: 'xml', xhtml: 'xml',
  css: 'css',
  dockerfile: 'dockerfile', docker: 'dockerfile',
  makefile: 'makefile', make: 'makefile', mk: 'makefile',
};

export function grammarFor(language: string): string | null {
  return Object.hasOwn(grammarOf, language) ? (grammarOf[language] ?? null) : null;
}

export const highlightGrammars: readonly string[] = [...new Set(Object.values(grammarOf))];

// KaTeX never runs commands that reach outside the formula (\href, \url, \htmlData, \includegraphics
// need trust) and shows a broken formula as text instead of throwing.
export function katexOptions(displayMode: boolean) {
  return { displayMode, trust: false, throwOnError: false, strict: 'ignore', output: 'htmlAndMathml' } as const;
}

export type DiagramTheme = 'default' | 'dark';

export function diagramTheme(resolved: string | null | undefined): DiagramTheme {
  return resolved === 'dark' || resolved === 'contrast' ? 'dark' : 'default';
}

// "strict" escapes labels and drops click handlers and javascript: links; rendering happens only
// when we ask for it; the error picture is ours, not the library's.
export function mermaidConfig(theme: DiagramTheme) {
  return {
    startOnLoad: false,
    securityLevel: 'strict',
    theme,
    // The page's own font: Mermaid's default list names fonts a Linux desktop rarely has, each a
    // font search on the first diagram.
    fontFamily: 'sans-serif',
    suppressErrorRendering: true,
  } as const;
}

export const zoomSteps: readonly number[] = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];

// The next step from the current scale; stays at the ends.
export function nextZoom(current: number, direction: 'in' | 'out'): number {
  if (direction === 'in') return zoomSteps.find((s) => s > current + 1e-9) ?? zoomSteps[zoomSteps.length - 1]!;
  return [...zoomSteps].reverse().find((s) => s < current - 1e-9) ?? zoomSteps[0]!;
}

// The drawing's own width in CSS pixels, from the viewBox the renderer writes on its <svg>.
export function svgNaturalWidth(svg: string): number | null {
  const match = /<svg\b[^>]*?\sviewBox="\s*[-\d.e]+[\s,]+[-\d.e]+[\s,]+([\d.e]+)[\s,]+[\d.e]+\s*"/i.exec(svg);
  const width = match ? Number(match[1]) : NaN;
  return Number.isFinite(width) && width > 0 ? width : null;
}
