// A hostile answer must come out as inert text: nothing that runs, loads a document or navigates
// somewhere other than an ordinary web or mail address.
import { cleanup, render, waitFor } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { createI18n } from '../i18n';
import { Markdown } from './Markdown';

// The diagram library cannot lay out in jsdom; its configuration is covered in policy.test.ts.
vi.mock('./diagram', () => ({ renderDiagram: vi.fn(async () => ({ ok: false })) }));

const flag = '__orvexPwned';
const set = `window.${flag}=1`;

// One construct per paragraph: an HTML line would otherwise swallow the lines after it as a
// single HTML block and the links among them would never be parsed as links.
const hostile = [
  'Here is the answer.',
  `<script>${set}</script>`,
  `<img src=x onerror="${set}">`,
  `<a href="javascript:${set}">html link</a>`,
  `[plain](javascript:${set})`,
  `[cased](JaVaScRiPt:${set})`,
  `[spaced]( javascript:${set})`,
  `[entity](&#106;avascript:${set})`,
  `[tabbed](java&#9;script:${set})`,
  '[vb](vbscript:msgbox(1))',
  '[data](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19vcnZleFB3bmVkPTE8L3NjcmlwdD4=)',
  '[file](file:///etc/passwd)',
  `[ref link][r]\n\n[r]: javascript:${set}`,
  `<javascript:${set}>`,
  `![pic](javascript:${set})`,
  `![pic2](data:text/html,<script>${set}</script>)`,
  'inline <iframe src="https://example.com"></iframe> frame',
  '<iframe src="https://example.com"></iframe>',
  '<object data="x.swf"></object><embed src="x.swf">',
  `<svg onload="${set}"><circle r="5"/></svg>`,
  `<details open ontoggle="${set}"><summary>x</summary></details>`,
  `<style>body{display:none}</style>`,
  ['```html', `<script>${set}</script><img src=x onerror="${set}">`, '```'].join('\n'),
  [
    '```mermaid',
    'flowchart LR',
    '  A["x"] --> B',
    `  click A call alert()`,
    `  click B href "javascript:${set}"`,
    '```',
  ].join('\n'),
  `Inline $\\href{javascript:${set}}{x}$ and $\\url{javascript:${set}}$ and $\\htmlData{onload=${set}}{y}$.`,
  `$$\\htmlId{evil}{\\includegraphics{https://example.com/x.png}} \\htmlStyle{background:url(javascript:${set})}{z}$$`,
  ['A | B', '--|--', `<b onmouseover="${set}">cell</b> | [t](javascript:${set})`].join('\n'),
].join('\n\n');

afterEach(() => {
  cleanup();
  delete (window as unknown as Record<string, unknown>)[flag];
});

function renderAnswer(text: string) {
  const i18n = createI18n('ru', false);
  return render(
    <I18nextProvider i18n={i18n}>
      <Markdown text={text} />
    </I18nextProvider>,
  );
}

describe('a hostile answer', () => {
  it('renders without anything that runs, embeds or navigates off the web', async () => {
    const { container } = renderAnswer(hostile);
    // Formulas and colours arrive with their lazily loaded renderers: check the final page.
    await waitFor(() => expect(container.querySelectorAll('.katex').length).toBeGreaterThanOrEqual(4));
    await waitFor(() => expect(container.querySelector('code.hljs')).not.toBeNull());
    await waitFor(() => expect(container.textContent).toContain('Ошибка рендеринга диаграммы'));

    expect(container.querySelectorAll('script, iframe, object, embed, style, details, form, base, meta, link')).toHaveLength(0);
    // Our own icons are the only pictures drawn as SVG here.
    const foreignSvg = [...container.querySelectorAll('svg')].filter((svg) => !svg.classList.contains('lucide'));
    expect(foreignSvg).toHaveLength(0);

    const all = [...container.querySelectorAll('*')];
    const handlers = all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.tagName} ${a.name}`));
    expect(handlers).toEqual([]);

    const urls = all.flatMap((el) =>
      ['href', 'src', 'xlink:href', 'action', 'formaction', 'data', 'poster'].flatMap((name) => {
        const value = el.getAttribute(name);
        return value === null ? [] : [value];
      }),
    );
    for (const url of urls) expect(url.replace(/[\s\u0000-\u001f]/g, '')).not.toMatch(/^(javascript|data|vbscript|file):/i);
    for (const a of container.querySelectorAll('a')) expect(a.getAttribute('href') ?? '').toMatch(/^(https?|mailto):/);

    // The links were parsed as links and lost only their address.
    const unlinked = [...container.querySelectorAll('.md-not-link')].map((el) => el.textContent);
    expect(unlinked).toEqual(
      expect.arrayContaining(['plain', 'cased', 'spaced', 'entity', 'tabbed', 'vb', 'data', 'file', 'ref link', 'pic', 'pic2', 't']),
    );
    // The payloads' text is still readable for the user.
    expect(container.textContent).toContain('<script>');
    expect(container.textContent).toContain('plain');

    // Fire what inline handlers would listen to; none may run.
    for (const el of all) {
      for (const type of ['load', 'error', 'mouseover', 'toggle', 'focus']) el.dispatchEvent(new Event(type));
    }
    expect((window as unknown as Record<string, unknown>)[flag]).toBeUndefined();
  });

  it('keeps ordinary web and mail links as links that open outside the page', () => {
    const { container } = renderAnswer('[site](https://example.com/a) <mailto:a@example.com> www.example.org');
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual([
      'https://example.com/a',
      'mailto:a@example.com',
      'http://www.example.org/',
    ]);
    for (const a of links) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });

  it('does not fetch remote images but offers them as links; embedded pictures show', () => {
    const { container } = renderAnswer('![cat](https://example.com/cat.png?leak=secret) ![dot](data:image/png;base64,iVBORw0KGgo=)');
    const images = [...container.querySelectorAll('img')];
    expect(images.map((img) => img.getAttribute('src'))).toEqual(['data:image/png;base64,iVBORw0KGgo=']);
    const link = container.querySelector('a');
    expect(link?.getAttribute('href')).toBe('https://example.com/cat.png?leak=secret');
    expect(link?.textContent).toBe('cat');
  });
});
