// An icon button that copies a text and says so for two seconds. A refused clipboard is ignored:
// the button simply does not confirm.
import { Check, Copy } from 'lucide-react';
import { memo, useEffect, useRef, useState } from 'react';

import { useMessageT } from './useT';

export const copiedForMs = 2000;

export const CopyButton = memo(function CopyButton({ text }: { text: string }) {
  const t = useMessageT();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = () => {
    let pending: Promise<void>;
    try {
      pending = navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    pending.then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), copiedForMs);
      },
      () => {},
    );
  };

  const label = copied ? t('message.copied') : t('message.copy');
  return (
    <button type="button" className="msg-icon-button" aria-label={label} title={label} onClick={copy}>
      {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
    </button>
  );
});
