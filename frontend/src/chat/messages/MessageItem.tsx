// One message of the list by its role. Memoised on the message object: the store replaces only
// the message an event changes, so the others never render again while one streams.
import { Bug } from 'lucide-react';
import { memo } from 'react';

import type { Message } from '../../state/types';
import { AssistantMessage } from './AssistantMessage';
import { CopyButton } from './CopyButton';
import { useMessageT } from './useT';

const UserMessage = memo(function UserMessage({ message }: { message: Message }) {
  return (
    <article className="message user">
      <div className="user-bubble">{message.text}</div>
      <footer className="message-footer user">
        <CopyButton text={message.text} />
      </footer>
    </article>
  );
});

const DebugMessage = memo(function DebugMessage({ message }: { message: Message }) {
  const t = useMessageT();
  return (
    <article className="message debug">
      <div className="debug-notice">
        <div className="debug-title">
          <Bug size={14} aria-hidden />
          {t('message.debugTitle')}
        </div>
        <pre className="debug-text">{message.text}</pre>
      </div>
    </article>
  );
});

export const MessageItem = memo(function MessageItem({ message }: { message: Message }) {
  if (message.role === 'user') return <UserMessage message={message} />;
  if (message.role === 'debug') return <DebugMessage message={message} />;
  return <AssistantMessage message={message} />;
});
