// A small copy button that confirms for a moment after copying.
import { Check, Copy } from 'lucide-react';
import { useEffect, useState } from 'react';

import { copyText } from './clipboard';

export function CopyButton({ text, label, doneLabel }: { text: string; label: string; doneLabel: string }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(timer);
  }, [done]);
  const shown = done ? doneLabel : label;
  return (
    <button
      type="button"
      className="md-tool"
      aria-label={shown}
      title={shown}
      onClick={() => {
        void copyText(text).then(setDone);
      }}
    >
      {done ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
    </button>
  );
}
