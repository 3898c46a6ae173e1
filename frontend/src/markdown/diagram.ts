// The diagram renderer. Loaded as its own chunk on the first diagram. The library keeps one global
// configuration and draws into temporary nodes of the document, so renders run one at a time.
import mermaid from 'mermaid';

import { mermaidConfig, type DiagramTheme } from './policy';

let configured: DiagramTheme | null = null;
let queue: Promise<unknown> = Promise.resolve();
let counter = 0;

export type DiagramResult = { ok: true; svg: string } | { ok: false };

export function renderDiagram(source: string, theme: DiagramTheme): Promise<DiagramResult> {
  const run = async (): Promise<DiagramResult> => {
    if (configured !== theme) {
      mermaid.initialize(mermaidConfig(theme));
      configured = theme;
    }
    counter += 1;
    const id = `orvex-diagram-${counter}`;
    try {
      // With securityLevel "strict" the library sanitises the SVG it returns.
      const { svg } = await mermaid.render(id, source);
      return { ok: true, svg };
    } catch {
      document.getElementById(id)?.remove();
      document.getElementById(`d${id}`)?.remove();
      return { ok: false };
    }
  };
  const next = queue.then(run, run);
  queue = next.catch(() => undefined);
  return next;
}
