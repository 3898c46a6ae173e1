import { describe, expect, it } from 'vitest';

import { highlightToHtml } from './highlight';
import {
  diagramTheme,
  fenceInfo,
  grammarFor,
  highlightGrammars,
  imageDisplay,
  katexOptions,
  mermaidConfig,
  nextZoom,
  svgNaturalWidth,
  safeLinkHref,
  transformUrl,
} from './policy';

describe('safeLinkHref', () => {
  it.each([
    ['https://example.com/a?b=c#d', 'https://example.com/a?b=c#d'],
    ['http://example.com', 'http://example.com/'],
    ['HTTPS://EXAMPLE.com/x', 'https://example.com/x'],
    ['mailto:someone@example.com', 'mailto:someone@example.com'],
    ['  https://example.com/  ', 'https://example.com/'],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['java\tscript:alert(1)', null],
    ['java\nscript:alert(1)', null],
    ['\u0001javascript:alert(1)', null],
    [' javascript:alert(1)', null],
    ['vbscript:msgbox(1)', null],
    ['data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==', null],
    ['data:image/png;base64,AAAA', null],
    ['file:///etc/passwd', null],
    ['ftp://example.com/file', null],
    ['blob:https://example.com/uuid', null],
    ['/relative/path', null],
    ['relative.html', null],
    ['#fragment', null],
    ['//example.com/protocol-relative', null],
    ['', null],
    [undefined, null],
  ])('%j gives %j', (url, want) => {
    expect(safeLinkHref(url)).toBe(want);
  });
});

describe('imageDisplay', () => {
  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', { kind: 'inline', src: 'data:image/png;base64,iVBORw0KGgo=' }],
    ['DATA:IMAGE/JPEG;base64,/9j/', { kind: 'inline', src: 'DATA:IMAGE/JPEG;base64,/9j/' }],
    ['data:image/svg+xml,%3Csvg%3E', { kind: 'inline', src: 'data:image/svg+xml,%3Csvg%3E' }],
    ['https://example.com/cat.png', { kind: 'link', href: 'https://example.com/cat.png' }],
    ['http://example.com/track?secret=1', { kind: 'link', href: 'http://example.com/track?secret=1' }],
    ['data:text/html,<script>alert(1)</script>', { kind: 'text' }],
    ['data:image-png,xx', { kind: 'text' }],
    ['javascript:alert(1)', { kind: 'text' }],
    ['file:///home/user/.ssh/id_rsa', { kind: 'text' }],
    ['cat.png', { kind: 'text' }],
    ['', { kind: 'text' }],
  ])('%j', (src, want) => {
    expect(imageDisplay(src)).toEqual(want);
  });
});

describe('transformUrl', () => {
  it.each([
    ['https://example.com/', 'href', 'https://example.com/'],
    ['javascript:alert(1)', 'href', null],
    ['data:image/png;base64,AA', 'href', null],
    ['data:image/png;base64,AA', 'src', 'data:image/png;base64,AA'],
    ['https://example.com/a.png', 'src', 'https://example.com/a.png'],
    ['javascript:alert(1)', 'src', null],
    ['https://example.com/', 'cite', null],
    ['https://example.com/', 'poster', null],
  ])('%j as %s gives %j', (url, key, want) => {
    expect(transformUrl(url, key)).toBe(want);
  });
});

describe('fenceInfo', () => {
  it.each([
    [['language-ts'], { kind: 'code', language: 'ts' }],
    ['language-Python', { kind: 'code', language: 'python' }],
    [['language-mermaid'], { kind: 'mermaid', language: 'mermaid' }],
    [['language-MERMAID'], { kind: 'mermaid', language: 'mermaid' }],
    [['language-math', 'math-display'], { kind: 'math', language: 'math' }],
    [['language-math', 'math-inline'], { kind: 'math', language: 'math' }],
    [['language-c++'], { kind: 'code', language: 'c++' }],
    [[], { kind: 'code', language: '' }],
    [undefined, { kind: 'code', language: '' }],
    [['something-else'], { kind: 'code', language: '' }],
  ] as const)('%j', (className, want) => {
    expect(fenceInfo(className)).toEqual(want);
  });
});

describe('grammarFor', () => {
  it.each([
    ['ts', 'typescript'],
    ['tsx', 'typescript'],
    ['js', 'javascript'],
    ['json', 'json'],
    ['sh', 'bash'],
    ['shell', 'bash'],
    ['console', 'shell'],
    ['py', 'python'],
    ['golang', 'go'],
    ['rs', 'rust'],
    ['c', 'c'],
    ['c++', 'cpp'],
    ['java', 'java'],
    ['yml', 'yaml'],
    ['toml', 'ini'],
    ['sql', 'sql'],
    ['diff', 'diff'],
    ['md', 'markdown'],
    ['html', 'xml'],
    ['css', 'css'],
    ['dockerfile', 'dockerfile'],
    ['makefile', 'makefile'],
    ['', null],
    ['brainfuck', null],
    ['constructor', null],
    ['__proto__', null],
    ['toString', null],
  ])('%j gives %j', (language, want) => {
    expect(grammarFor(language)).toBe(want);
  });

  it('every grammar it names is registered with the highlighter', () => {
    for (const grammar of highlightGrammars) expect(highlightToHtml('x', grammar), grammar).not.toBeNull();
  });

  it('the highlighter escapes the code it colours', () => {
    const html = highlightToHtml('const a = "<img src=x onerror=alert(1)>";', 'typescript');
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img');
    expect(highlightToHtml('<script>alert(1)</script>', 'xml')).not.toMatch(/<script/i);
  });
});

describe('renderer options', () => {
  it('KaTeX runs without trust and never throws', () => {
    for (const display of [true, false]) {
      expect(katexOptions(display)).toMatchObject({ displayMode: display, trust: false, throwOnError: false, strict: 'ignore' });
    }
  });

  it.each([
    ['light', 'default'],
    ['dark', 'dark'],
    ['contrast', 'dark'],
    [null, 'default'],
  ] as const)('the %s page draws diagrams in the %s theme', (resolved, want) => {
    expect(diagramTheme(resolved)).toBe(want);
    expect(mermaidConfig(diagramTheme(resolved))).toEqual({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: want,
      fontFamily: 'sans-serif',
      suppressErrorRendering: true,
    });
  });
});

describe('nextZoom', () => {
  it.each([
    [1, 'in', 1.25],
    [1, 'out', 0.75],
    [4, 'in', 4],
    [0.25, 'out', 0.25],
    [1.1, 'in', 1.25],
    [1.1, 'out', 1],
  ] as const)('%s zoomed %s gives %s', (current, direction, want) => {
    expect(nextZoom(current, direction)).toBe(want);
  });
});

describe('svgNaturalWidth', () => {
  it.each([
    ['<svg id="d1" width="100%" viewBox="-8 -8 598.5 70" style="max-width: 598.5px;">', 598.5],
    ['<svg viewBox="0,0,120,40">', 120],
    ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1e3 10"></svg>', 1000],
    ['<svg width="100%">', null],
    ['<svg viewBox="0 0 0 10">', null],
    ['<div viewBox="0 0 50 50">', null],
    ['', null],
  ])('%j gives %j', (svg, want) => {
    expect(svgNaturalWidth(svg)).toBe(want);
  });
});
