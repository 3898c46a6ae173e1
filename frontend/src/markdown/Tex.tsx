// A TeX formula, inline or as its own block; the source shows until the renderer has loaded.
import { useMemo } from 'react';

import { tex, useLazy } from './lazy';

export function Tex({ source, display }: { source: string; display: boolean }) {
  const loaded = useLazy(tex);
  const html = useMemo(() => (loaded ? loaded.texToHtml(source, display) : ''), [loaded, source, display]);
  const Tag = display ? 'div' : 'span';
  const className = display ? 'md-math md-math-display' : 'md-math';
  if (!html) return <Tag className={`${className} md-math-source`}>{source}</Tag>;
  // texToHtml runs KaTeX without trust, which escapes the source; see tex.ts.
  return <Tag className={className} dangerouslySetInnerHTML={{ __html: html }} />;
}
