// The composer: the text area bound to the store's draft, the send or stop button, the line with
// the model and project directory, and, while the agent waits for an answer, the question panel
// whose choices go out with the typed text.
import { ArrowUp, Square, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { useApp, useAppStore } from '../../state/context';
import { activeAsk, activeRunning } from '../../state/selectors';
import type { Translate } from '../../i18n';
import type { AskRequest } from '../../state/types';
import { currentModelName } from '../top/topBar';
import {
  answerSelections,
  canSend,
  composerKeyAction,
  hasOptions,
  projectDirectory,
  selectedCount,
  toggleSelection,
} from './composer';
import './composer.css';

const maxHeight = 200;

function useT(): Translate {
  const { t } = useTranslation();
  return (key, options) => String(t(key, options ?? {}));
}

function QuestionPanel({
  ask,
  selections,
  onToggle,
  onSkip,
}: {
  ask: AskRequest;
  selections: string[][];
  onToggle: (question: number, option: string, multiple: boolean) => void;
  onSkip: () => void;
}) {
  const t = useT();
  return (
    <section className="ask-panel" aria-label={t('composer.askPanel')}>
      <header className="ask-panel-head">
        <span className="ask-panel-title">{t('composer.askPanel')}</span>
        <button type="button" className="composer-icon" aria-label={t('composer.askSkip')} title={t('composer.askSkip')} onClick={onSkip}>
          <X size={14} aria-hidden />
        </button>
      </header>
      {ask.questions.map((q, i) => (
        <div key={i} className="ask-question">
          <div className="ask-question-text">{q.text}</div>
          {hasOptions(q) && (
            <div className="ask-options" role="group" aria-label={q.text}>
              {q.options!.map((option) => {
                const pressed = selections[i]?.includes(option) ?? false;
                return (
                  <button
                    key={option}
                    type="button"
                    className="ask-option"
                    aria-pressed={pressed}
                    onClick={() => onToggle(i, option, q.multiple === true)}
                  >
                    {option}
                  </button>
                );
              })}
            </div>
          )}
        </div>
      ))}
    </section>
  );
}

export function Composer() {
  const t = useT();
  const store = useAppStore();
  const draft = useApp((s) => s.draft);
  const setDraft = useApp((s) => s.setDraft);
  const running = useApp(activeRunning);
  const ask = useApp(activeAsk);
  const models = useApp((s) => s.models);
  const currentModel = useApp((s) => s.currentModel);
  const directory = useApp((s) => projectDirectory(s.projects, s.activeProjectId));
  const stopAgent = useApp((s) => s.stopAgent);
  const skipQuestion = useApp((s) => s.skipQuestion);
  const answerQuestion = useApp((s) => s.answerQuestion);

  const area = useRef<HTMLTextAreaElement>(null);
  const [selections, setSelections] = useState<string[][]>([]);
  const [sending, setSending] = useState(false);

  // Every question starts with nothing chosen, and the answer is typed where the user looks.
  useEffect(() => {
    setSelections([]);
    if (ask) area.current?.focus();
  }, [ask]);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    const height = Math.min(el.scrollHeight, maxHeight);
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > maxHeight ? 'auto' : 'hidden';
  }, [draft]);

  const asking = ask !== null;
  const enabled = !sending && canSend({ draft, running, asking, selected: selectedCount(selections) });

  const send = async (): Promise<void> => {
    if (!enabled) return;
    const text = draft.trim();
    if (ask) {
      setDraft('');
      await answerQuestion(text, answerSelections(ask.questions, selections));
      return;
    }
    setDraft('');
    setSending(true);
    let sent = false;
    try {
      sent = await store.getState().sendMessage(text);
    } finally {
      setSending(false);
    }
    // A refused send leaves only an error notice behind: give the text back rather than lose it.
    if (!sent && store.getState().draft === '') setDraft(text);
  };

  const showStop = running && !asking;
  const modelName = currentModelName(models, currentModel);

  return (
    <footer className={asking ? 'composer composer-asking' : 'composer'}>
      {ask && ask.questions.some(hasOptions) && (
        <QuestionPanel
          ask={ask}
          selections={selections}
          onToggle={(question, option, multiple) => setSelections((prev) => toggleSelection(prev, question, option, multiple))}
          onSkip={() => void skipQuestion()}
        />
      )}
      <div className="composer-box">
        <textarea
          ref={area}
          className="composer-input"
          rows={1}
          value={draft}
          placeholder={asking ? t('composer.askPlaceholder') : t('composer.placeholder')}
          aria-label={asking ? t('composer.askPlaceholder') : t('composer.placeholder')}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            const action = composerKeyAction({
              key: e.key,
              shiftKey: e.shiftKey,
              isComposing: e.nativeEvent.isComposing,
              keyCode: e.keyCode,
            });
            if (action !== 'send') return;
            e.preventDefault();
            void send();
          }}
        />
        {showStop ? (
          <button
            type="button"
            className="composer-round composer-stop"
            aria-label={t('composer.stop')}
            title={t('composer.stop')}
            onClick={() => void stopAgent()}
          >
            <Square size={14} aria-hidden />
          </button>
        ) : (
          <button
            type="button"
            className="composer-round"
            aria-label={t('composer.send')}
            title={t('composer.send')}
            disabled={!enabled}
            onClick={() => void send()}
          >
            <ArrowUp size={16} aria-hidden />
          </button>
        )}
      </div>
      <div className="composer-meta">
        {modelName !== '' && <span className="composer-model">{modelName}</span>}
        {directory !== '' && (
          <span className="composer-dir" title={directory}>
            {directory}
          </span>
        )}
        <span className="composer-hint">{t('composer.hint')}</span>
      </div>
    </footer>
  );
}
