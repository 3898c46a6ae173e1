// An assistant message, block by block. The message re-renders on each of its own events; its
// parts are memoised on values that stay the same once a part is finished (a text block's
// content, a call object), so only the growing part renders again.
import { Brain, ChevronRight, TriangleAlert } from 'lucide-react';
import { memo, useMemo, useState } from 'react';

import { errorMessage } from '../../i18n';
import { groupBlocks, type ContentItem } from '../../lib/tools';
import { Markdown } from '../../markdown';
import { useApp } from '../../state/context';
import type { ErrorBlock, Message, Plan, ReasoningBlock } from '../../state/types';
import { CopyButton } from './CopyButton';
import { reasoningTitle, streamingTextIndex, usageView } from './messageView';
import { PlanCard } from './PlanCard';
import { SubagentCard, ToolCallRow, ToolGroup } from './ToolCallView';
import { useMessageT, useNumberFormat } from './useT';

export const ReasoningBox = memo(function ReasoningBox({ block, streaming }: { block: ReasoningBlock; streaming: boolean }) {
  const t = useMessageT();
  const live = streaming && block.duration === undefined;
  // Open while it is being written; after that, whatever the user chose, else closed.
  const [chosen, setChosen] = useState<boolean | null>(null);
  const open = chosen ?? live;
  return (
    <div className={live ? 'reasoning live' : 'reasoning'}>
      <button type="button" className="reasoning-head" aria-expanded={open} onClick={() => setChosen(!open)}>
        <Brain size={15} aria-hidden />
        <span>{reasoningTitle(t, block.duration)}</span>
        <ChevronRight size={14} className={open ? 'chevron open' : 'chevron'} aria-hidden />
      </button>
      {open && <div className="reasoning-text">{block.content}</div>}
    </div>
  );
});

export const TextPart = memo(function TextPart({ content, streaming }: { content: string; streaming: boolean }) {
  return (
    <div className={streaming ? 'text-part with-caret' : 'text-part'}>
      <Markdown text={content} streaming={streaming} />
      {streaming && <span className="caret" aria-hidden data-testid="caret" />}
    </div>
  );
});

// A run's error in the interface language when its code is one we know (a transcript saved with
// the back end's Russian text reads in English on an English page), else as the back end wrote it.
export const ErrorNotice = memo(function ErrorNotice({ block }: { block: ErrorBlock }) {
  const t = useMessageT();
  return (
    <div className="error-notice">
      <TriangleAlert size={15} aria-hidden />
      <span>{errorMessage(t, block.code, block.params, block.content)}</span>
    </div>
  );
});

function UsageLine({ message }: { message: Message }) {
  const t = useMessageT();
  const format = useNumberFormat();
  const sessionTokens = useApp((s) => s.sessionTokens);
  const view = usageView(t, message, sessionTokens, format);
  if (!view) return null;
  return (
    <span className="usage-line">
      {view.line}
      {view.session && <span className="usage-session"> · {view.session}</span>}
    </span>
  );
}

function Item({ item, index, caretAt, streaming, plan }: {
  item: ContentItem;
  index: number;
  caretAt: number;
  streaming: boolean;
  plan: Plan | undefined;
}) {
  switch (item.type) {
    case 'tool':
      return <ToolCallRow call={item.call} streaming={streaming} />;
    case 'group':
      return <ToolGroup kind={item.kind} calls={item.calls} initiallyOpen={item.open} streaming={streaming} />;
    case 'subagent':
      return <SubagentCard call={item.call} streaming={streaming} />;
    case 'block': {
      const block = item.block;
      switch (block.kind) {
        case 'text':
          return <TextPart content={block.content} streaming={index === caretAt} />;
        case 'reasoning':
          return <ReasoningBox block={block} streaming={streaming} />;
        case 'error':
          return <ErrorNotice block={block} />;
        case 'plan':
          return plan ? <PlanCard plan={plan} /> : null;
      }
    }
  }
}

// The block index an item stands for, when it stands for one block ("block:N").
function blockIndex(item: ContentItem): number {
  return item.type === 'block' ? Number(item.key.slice('block:'.length)) : -1;
}

export const AssistantMessage = memo(function AssistantMessage({ message }: { message: Message }) {
  const t = useMessageT();
  const streaming = message.streaming === true;
  const blocks = message.blocks ?? [];
  const items = useMemo(() => groupBlocks(message.blocks ?? [], message.toolCalls ?? []), [message.blocks, message.toolCalls]);
  const caretAt = streamingTextIndex(blocks, streaming);
  // A message without blocks (an older save) still has its text.
  const fallback = blocks.length === 0 && message.text !== '';
  return (
    <article className="message assistant">
      {fallback && <TextPart content={message.text} streaming={streaming} />}
      {items.map((item) => (
        <Item
          key={item.key}
          item={item}
          index={blockIndex(item)}
          caretAt={caretAt}
          streaming={streaming}
          plan={message.plan}
        />
      ))}
      {message.isCondensing && <div className="condensing">{t('message.condensing')}</div>}
      {!streaming && (message.text !== '' || message.usage) && (
        <footer className="message-footer">
          {message.text !== '' && <CopyButton text={message.text} />}
          <UsageLine message={message} />
        </footer>
      )}
    </article>
  );
});
