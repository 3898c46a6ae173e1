import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createI18n } from '../i18n';
import { renderDiagram } from './diagram';
import { Markdown } from './Markdown';

vi.mock('./diagram', () => ({
  renderDiagram: vi.fn(async (source: string) =>
    source.includes('broken') ? { ok: false } : { ok: true, svg: `<svg data-source="${source.length}" viewBox="0 0 200 100"></svg>` },
  ),
}));

const render_ = vi.mocked(renderDiagram);

function show(text: string, streaming = false) {
  const i18n = createI18n('ru', false);
  const tree = (t: string, s: boolean) => (
    <I18nextProvider i18n={i18n}>
      <Markdown text={t} streaming={s} />
    </I18nextProvider>
  );
  const view = render(tree(text, streaming));
  return { ...view, update: (t: string, s: boolean) => view.rerender(tree(t, s)) };
}

beforeEach(() => {
  render_.mockClear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('Markdown', () => {
  it('draws the common extensions', () => {
    const { container } = show(
      ['| a | b |', '|---|---|', '| 1 | 2 |', '', '- [x] done', '- [ ] open', '', '~~gone~~ **bold**'].join('\n'),
    );
    expect([...container.querySelectorAll('td')].map((td) => td.textContent)).toEqual(['1', '2']);
    const boxes = [...container.querySelectorAll<HTMLInputElement>('input[type=checkbox]')];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([
      [true, true],
      [false, true],
    ]);
    expect(container.querySelector('del')?.textContent).toBe('gone');
    expect(container.querySelector('strong')?.textContent).toBe('bold');
  });

  it.each([
    ['an unclosed fence while streaming', 'Text\n\n```python\ndef f():\n    return 1', 'python', 'def f():\n    return 1'],
    ['a closed fence', '```ts\nconst a = 1;\n```\n\nafter', 'ts', 'const a = 1;'],
    ['a fence without a language', '```\nplain\n```', 'текст', 'plain'],
  ])('shows %s as code with its language', async (_, text, label, code) => {
    const { container } = show(text, true);
    expect(container.querySelector('.md-code-lang')?.textContent).toBe(label);
    expect(container.querySelector('.md-code pre')?.textContent).toBe(code);
  });

  it('copies the code of a block without the closing newline', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    show('```bash\necho hi\n```');
    fireEvent.click(screen.getByRole('button', { name: 'Копировать' }));
    expect(writeText).toHaveBeenCalledWith('echo hi');
    await screen.findByRole('button', { name: 'Скопировано' });
  });

  it('colours known languages once the highlighter has loaded and leaves unknown ones plain', async () => {
    const { container } = show('```ts\nconst a = 1;\n```\n\n```brainfuck\n+++\n```');
    await waitFor(() => expect(container.querySelector('code.hljs .hljs-keyword')?.textContent).toBe('const'));
    const blocks = [...container.querySelectorAll('.md-code code')];
    expect(blocks[1]?.className).toBe('');
    expect(blocks[1]?.textContent).toBe('+++');
  });

  it('renders formulas with KaTeX and leaves a broken one readable', async () => {
    const { container } = show('Inline $a^2$ and\n\n$$\n\\frac{1}{2}\n$$\n\nbroken $\\frac{1}{$');
    await waitFor(() => expect(container.querySelectorAll('.katex')).toHaveLength(2));
    expect(container.querySelector('.katex-error')?.textContent).toBe('\\frac{1}{');
    expect(container.querySelector('.md-math-display .katex-display')).not.toBeNull();
    expect(container.textContent).toContain('\\frac{1}{');
  });
});

describe('diagrams', () => {
  const diagram = (body: string) => '```mermaid\n' + body + '\n```';

  it('draws a finished diagram at once and shows the error with the source when it fails', async () => {
    const { container } = show(diagram('flowchart LR\n  A --> B') + '\n\n' + diagram('broken'));
    await waitFor(() => expect(container.querySelector('.md-diagram-svg svg')).not.toBeNull());
    await screen.findByText('Ошибка рендеринга диаграммы');
    expect(container.querySelector('.md-diagram-error code')?.textContent).toBe('broken');
    expect(render_.mock.calls.map((c) => c[0])).toEqual(['flowchart LR\n  A --> B', 'broken']);
  });

  it('waits for a streaming diagram to stop changing before drawing it', async () => {
    const { update } = show('x', true);
    let body = 'flowchart LR';
    for (const step of ['\n  A', ' -->', ' B', '\n  B --> C']) {
      body += step;
      update(diagram(body).slice(0, -4), true); // the fence is not closed yet
      await act(async () => new Promise((r) => setTimeout(r, 50)));
    }
    expect(render_).not.toHaveBeenCalled();
    await waitFor(() => expect(render_).toHaveBeenCalledTimes(1), { timeout: 1000 });
    expect(render_.mock.calls[0]?.[0]).toBe(body);
    // The end of the stream draws the final source without waiting.
    update(diagram(body + '\n  C --> D'), false);
    await waitFor(() => expect(render_).toHaveBeenCalledTimes(2));
    expect(render_.mock.calls[1]?.[0]).toBe(body + '\n  C --> D');
  });

  it('zooms and opens the large view, which Escape closes', async () => {
    const { container } = show(diagram('flowchart LR\n  A --> B'));
    await waitFor(() => expect(container.querySelector('.md-diagram-svg svg')).not.toBeNull());
    const scale = () => (container.querySelector('.md-diagram-svg') as HTMLElement).style.getPropertyValue('--diagram-width');
    fireEvent.click(screen.getByRole('button', { name: 'Приблизить' }));
    expect(scale()).toBe('250px');
    fireEvent.click(screen.getByRole('button', { name: 'Отдалить' }));
    fireEvent.click(screen.getByRole('button', { name: 'Отдалить' }));
    expect(scale()).toBe('150px');
    fireEvent.click(screen.getByRole('button', { name: 'Сбросить масштаб' }));
    expect(scale()).toBe('200px');

    const expand = screen.getByRole('button', { name: 'Развернуть' });
    fireEvent.click(expand);
    const dialog = await screen.findByRole('dialog');
    expect(dialog.querySelector('svg[data-source]')).not.toBeNull();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(expand);
  });
});
