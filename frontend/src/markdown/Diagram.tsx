// A fenced "mermaid" block drawn as a diagram, with copy, zoom and a large view. While the answer
// is still arriving the diagram is drawn only after its source has stopped changing for a moment,
// so an unfinished diagram is not re-parsed on every token.
import { Dialog } from 'radix-ui';
import { Maximize2, RotateCcw, X, ZoomIn, ZoomOut } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { useTheme } from '../theme/context';
import { CopyButton } from './CopyButton';
import type { DiagramResult } from './diagram';
import { diagrams, useLazy, useSettled } from './lazy';
import { diagramTheme, nextZoom, svgNaturalWidth } from './policy';

const settleMs = 300;

export function Diagram({ source, streaming }: { source: string; streaming: boolean }) {
  const { t } = useTranslation();
  const theme = diagramTheme(useTheme()?.resolved);
  const settled = useSettled(source, settleMs, streaming);
  const loaded = useLazy(diagrams);
  const [result, setResult] = useState<{ source: string; theme: string; outcome: DiagramResult } | null>(null);
  const [zoom, setZoom] = useState(1);
  const [expanded, setExpanded] = useState(false);
  // The large view has no trigger of its own for the dialog to return focus to.
  const expandButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!loaded || settled === null) return;
    let live = true;
    void loaded.renderDiagram(settled, theme).then((outcome) => {
      if (live) setResult({ source: settled, theme, outcome });
    });
    return () => {
      live = false;
    };
  }, [loaded, settled, theme]);

  const failed = result !== null && !result.outcome.ok && result.source === source;
  const svg = result?.outcome.ok ? result.outcome.svg : null;
  const natural = svg ? svgNaturalWidth(svg) : null;
  // Zoom scales the drawing's own size; at 100% and below a wide drawing still fits the message.
  const sizing = {
    '--diagram-width': natural ? `${Math.round(natural * zoom)}px` : `${zoom * 100}%`,
    '--diagram-max': zoom > 1 ? 'none' : '100%',
  } as React.CSSProperties;

  const tool = (
    label: string,
    icon: React.ReactNode,
    action: () => void,
    disabled: boolean,
    ref?: React.Ref<HTMLButtonElement>,
  ) => (
    <button type="button" className="md-tool" aria-label={label} title={label} onClick={action} disabled={disabled} ref={ref}>
      {icon}
    </button>
  );

  return (
    <div className="md-diagram">
      <div className="md-code-bar">
        <span className="md-code-lang">mermaid</span>
        <span className="md-tools">
          <CopyButton text={source} label={t('mermaid.copySource')} doneLabel={t('markdown.copied')} />
          {tool(t('mermaid.zoomOut'), <ZoomOut size={14} aria-hidden />, () => setZoom((z) => nextZoom(z, 'out')), !svg)}
          {tool(t('mermaid.zoomReset'), <RotateCcw size={14} aria-hidden />, () => setZoom(1), !svg)}
          {tool(t('mermaid.zoomIn'), <ZoomIn size={14} aria-hidden />, () => setZoom((z) => nextZoom(z, 'in')), !svg)}
          {tool(t('mermaid.expand'), <Maximize2 size={14} aria-hidden />, () => setExpanded(true), !svg, expandButton)}
        </span>
      </div>
      {failed ? (
        <div className="md-diagram-error" role="alert">
          <div>{t('mermaid.renderError')}</div>
          <pre>
            <code>{source}</code>
          </pre>
        </div>
      ) : svg ? (
        <div className="md-diagram-view">
          {/* The SVG comes from the renderer in strict mode, which sanitises it; see diagram.ts. */}
          <div className="md-diagram-svg" style={sizing} dangerouslySetInnerHTML={{ __html: svg }} />
        </div>
      ) : (
        <pre>
          <code>{source}</code>
        </pre>
      )}
      {svg && (
        <Dialog.Root open={expanded} onOpenChange={setExpanded}>
          <Dialog.Portal>
            <Dialog.Overlay className="md-overlay" />
            <Dialog.Content
              className="md-overlay-content"
              aria-describedby={undefined}
              onCloseAutoFocus={(event) => {
                event.preventDefault();
                expandButton.current?.focus();
              }}
            >
              <Dialog.Title className="md-overlay-title">{t('mermaid.expand')}</Dialog.Title>
              <Dialog.Close asChild>
                <button type="button" className="md-tool md-overlay-close" aria-label={t('mermaid.close')} title={t('mermaid.close')}>
                  <X size={16} aria-hidden />
                </button>
              </Dialog.Close>
              <div className="md-overlay-svg" dangerouslySetInnerHTML={{ __html: svg }} />
            </Dialog.Content>
          </Dialog.Portal>
        </Dialog.Root>
      )}
    </div>
  );
}
