// The active conversation: the welcome screen while it is empty, else its messages in a
// windowed list (only what is on screen is mounted, so long conversations open at once) with the
// status line below. The list keeps to the bottom while the user is near it; a user who scrolled
// up stays where they are.
import { LoaderCircle } from 'lucide-react';
import { useCallback, useEffect, useRef } from 'react';
import { Virtuoso } from 'react-virtuoso';

import { statusLine } from '../../lib/tools';
import { useApp } from '../../state/context';
import { activeConfirm, activeRunId } from '../../state/selectors';
import type { AppState } from '../../state/store';
import type { Message } from '../../state/types';
import { MessageItem } from './MessageItem';
import { followThresholdPx, isNearBottom } from './messageView';
import { MessageTextProvider, useMessageT } from './useT';
import { Welcome } from './Welcome';
import './messages.css';

const noMessages: Message[] = [];
// How long after a click or key press a change of height counts as the user's doing.
const userActionMs = 500;

function activeMessages(s: AppState): Message[] {
  const id = s.activeConversationId;
  if (id === null) return noMessages;
  return s.conversations.find((c) => c.id === id)?.messages ?? noMessages;
}

function StatusLine() {
  const t = useMessageT();
  const line = useApp((s) => {
    const runId = activeRunId(s);
    const run = runId === null ? undefined : activeMessages(s).find((m) => m.id === runId);
    return statusLine(t, {
      awaitingConfirmation: activeConfirm(s) !== null,
      running: runId !== null,
      toolCalls: run?.toolCalls ?? [],
    });
  });
  return (
    <div className="status-slot">
      {line !== null && (
        <div className="status-line" role="status">
          <LoaderCircle size={14} className="spin" aria-hidden />
          <span>{line}</span>
        </div>
      )}
    </div>
  );
}

const listComponents = { Footer: StatusLine };

function itemKey(_index: number, message: Message): string {
  return message.id;
}

function renderItem(_index: number, message: Message) {
  return <MessageItem message={message} />;
}

function Conversation({ messages }: { messages: Message[] }) {
  const scroller = useRef<HTMLElement | null>(null);
  // Whether to keep to the bottom: decided by where the user scrolled, not by the content growing
  // under them.
  const stick = useRef(true);
  // When the user last clicked or pressed a key in the list: the growth that follows (a call or
  // a group opened) is theirs, and the list must not pull what they opened away from them.
  const userActed = useRef(-Infinity);

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (el) stick.current = isNearBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
  }, []);

  const onAct = useCallback(() => {
    userActed.current = performance.now();
  }, []);

  const setScroller = useCallback(
    (el: HTMLElement | Window | null) => {
      scroller.current?.removeEventListener('scroll', onScroll);
      scroller.current?.removeEventListener('click', onAct);
      scroller.current?.removeEventListener('keydown', onAct);
      scroller.current = el instanceof HTMLElement ? el : null;
      scroller.current?.addEventListener('scroll', onScroll, { passive: true });
      scroller.current?.addEventListener('click', onAct);
      scroller.current?.addEventListener('keydown', onAct);
    },
    [onScroll, onAct],
  );

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    if (performance.now() - userActed.current < userActionMs) {
      stick.current = isNearBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
      return;
    }
    if (stick.current) el.scrollTop = el.scrollHeight;
  }, []);

  // A streamed token grows the last message without adding one; follow it too.
  useEffect(() => {
    const frame = requestAnimationFrame(toBottom);
    return () => cancelAnimationFrame(frame);
  }, [messages, toBottom]);

  return (
    <Virtuoso
      className="message-scroller"
      data={messages}
      computeItemKey={itemKey}
      itemContent={renderItem}
      components={listComponents}
      scrollerRef={setScroller}
      atBottomThreshold={followThresholdPx}
      followOutput={() => (stick.current ? 'auto' : false)}
      totalListHeightChanged={toBottom}
      increaseViewportBy={{ top: 300, bottom: 300 }}
      defaultItemHeight={160}
    />
  );
}

function ActiveConversation() {
  const activeId = useApp((s) => s.activeConversationId);
  const messages = useApp(activeMessages);
  return messages.length === 0 ? <Welcome /> : <Conversation key={activeId ?? ''} messages={messages} />;
}

// The provider sits above the part that follows the messages, so a token does not render it.
export function MessageList() {
  return (
    <section className="message-list">
      <MessageTextProvider>
        <ActiveConversation />
      </MessageTextProvider>
    </section>
  );
}
