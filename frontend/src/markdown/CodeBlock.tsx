// A fenced code block: language name, copy button, and colours once the highlighter has loaded.
// Memoised on its code: while an answer streams, the blocks before the growing one stay as they are.
import { memo, useMemo } from 'react';
import { useTranslation } from 'react-i18next';

import { CopyButton } from './CopyButton';
import { highlighter, useLazy } from './lazy';
import { grammarFor } from './policy';

export const CodeBlock = memo(function CodeBlock({ code, language }: { code: string; language: string }) {
  const { t } = useTranslation();
  const grammar = grammarFor(language);
  const loaded = useLazy(highlighter, grammar !== null);
  const html = useMemo(
    () => (loaded && grammar ? loaded.highlightToHtml(code, grammar) : null),
    [loaded, grammar, code],
  );
  return (
    <div className="md-code">
      <div className="md-code-bar">
        <span className="md-code-lang">{language || t('markdown.plainText')}</span>
        <CopyButton text={code} label={t('markdown.copyCode')} doneLabel={t('markdown.copied')} />
      </div>
      <pre>
        {html !== null ? (
          // highlightToHtml escapes the code; see highlight.ts.
          <code className={`hljs language-${grammar}`} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <code>{code}</code>
        )}
      </pre>
    </div>
  );
});
