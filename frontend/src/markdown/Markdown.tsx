// Renders a model answer as Markdown (GitHub extensions, TeX formulas, highlighted code, diagrams).
// The answer is outside input: raw HTML in it shows as text, only http(s) and mailto links stay
// links, and remote images are offered as links rather than loaded. Heavy renderers load on first
// use. Rendering is pure in (text, streaming), so finished blocks never render again.
import type { Element, ElementContent } from 'hast';
import { ImageIcon } from 'lucide-react';
import { createContext, memo, useContext } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import { useTranslation } from 'react-i18next';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';

import { CodeBlock } from './CodeBlock';
import { Diagram } from './Diagram';
import { fenceInfo, imageDisplay, safeLinkHref, transformUrl } from './policy';
import { Tex } from './Tex';
import './markdown.css';

export interface MarkdownProps {
  text: string;
  // The text is still growing: unfinished constructs are shown as they stand, diagrams wait for
  // their source to settle.
  streaming?: boolean;
}

const Streaming = createContext(false);

function textOf(node: ElementContent | Element): string {
  if (node.type === 'text') return node.value;
  if (node.type === 'element') return node.children.map(textOf).join('');
  return '';
}

function ExternalLink({ href, children }: { href: string | undefined; children: React.ReactNode }) {
  const safe = safeLinkHref(href);
  if (!safe) return <span className="md-not-link">{children}</span>;
  return (
    <a href={safe} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  );
}

function Image({ src, alt }: { src: string | undefined; alt: string | undefined }) {
  const { t } = useTranslation();
  const shown = imageDisplay(src);
  if (shown.kind === 'inline') return <img src={shown.src} alt={alt ?? ''} />;
  if (shown.kind === 'link') {
    return (
      <a href={shown.href} target="_blank" rel="noopener noreferrer" className="md-image-link" title={t('markdown.openImage')}>
        <ImageIcon size={14} aria-hidden />
        {alt || shown.href}
      </a>
    );
  }
  return alt ? <span className="md-not-link">{alt}</span> : null;
}

function Pre({ node }: { node?: Element | undefined }) {
  const streaming = useContext(Streaming);
  const code = node?.children.find((c): c is Element => c.type === 'element' && c.tagName === 'code');
  if (!code) return null;
  const info = fenceInfo(code.properties['className'] as string[] | undefined);
  // A fence's text ends with the newline before the closing fence; it is not part of the code.
  const text = textOf(code).replace(/\n$/, '');
  if (info.kind === 'math') return <Tex source={text} display />;
  if (info.kind === 'mermaid') return <Diagram source={text} streaming={streaming} />;
  return <CodeBlock code={text} language={info.language} />;
}

function InlineCode({ node, children }: { node?: Element | undefined; children?: React.ReactNode }) {
  const info = fenceInfo(node?.properties['className'] as string[] | undefined);
  if (info.kind === 'math' && node) return <Tex source={textOf(node)} display={false} />;
  return <code>{children}</code>;
}

// Stable identities: a new object per render would remount every block on each token.
const components: Components = {
  a: ({ href, children }) => <ExternalLink href={href}>{children}</ExternalLink>,
  img: ({ src, alt }) => <Image src={typeof src === 'string' ? src : undefined} alt={alt} />,
  pre: ({ node }) => <Pre node={node} />,
  code: ({ node, children }) => <InlineCode node={node}>{children}</InlineCode>,
};

const remarkPlugins = [remarkGfm, remarkMath];

export const Markdown = memo(function Markdown({ text, streaming = false }: MarkdownProps) {
  return (
    <Streaming.Provider value={streaming}>
      <div className="markdown">
        {/* Without a raw-HTML plugin, HTML in the answer is kept as literal text. */}
        <ReactMarkdown remarkPlugins={remarkPlugins} components={components} urlTransform={transformUrl}>
          {text}
        </ReactMarkdown>
      </div>
    </Streaming.Provider>
  );
});
