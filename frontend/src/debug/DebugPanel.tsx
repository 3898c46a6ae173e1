// The debug panel, the right column of the chat: the active conversation's context, working
// memory and memory blocks as the back end dumps them. Each tab asks again when it is chosen,
// when the conversation changes and on "refresh"; only the latest request's answer is shown.
// Not a dialog: Escape belongs to the chat (it stops the agent), so the panel ignores it.
import { Check, Copy, RefreshCw, X } from 'lucide-react';
import { Tabs } from 'radix-ui';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { copyText } from '../markdown/clipboard';
import { useApp, useAppStore } from '../state/context';
import { createLatest, debugTabs, dumpMethod, dumpState, errorState, isDebugTab, type DebugTab, type DumpState } from './debugPanel';
import './debugPanel.css';

const copiedForMs = 2000;

function DumpView({ state }: { state: DumpState }) {
  const { t } = useTranslation();
  switch (state.kind) {
    case 'loading':
      return <p className="debug-panel-note">{t('debugPanel.loading')}</p>;
    case 'empty':
      return <p className="debug-panel-note">{t('debugPanel.empty')}</p>;
    case 'error':
      return (
        <p className="debug-panel-error" role="alert">
          {t('debugPanel.error', { error: state.error })}
        </p>
      );
    case 'text':
      return <pre className="debug-panel-dump">{state.text}</pre>;
  }
}

export function DebugPanel() {
  const { t } = useTranslation();
  const store = useAppStore();
  const activeId = useApp((s) => s.activeConversationId);
  const [tab, setTab] = useState<DebugTab>('context');
  const [reloads, setReloads] = useState(0);
  const [state, setState] = useState<DumpState>({ kind: 'loading' });
  const [copied, setCopied] = useState(false);
  const latest = useRef(createLatest());
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    const requests = latest.current;
    const ticket = requests.begin();
    setState({ kind: 'loading' });
    store.getState().debugDump(dumpMethod(tab)).then(
      (answer) => {
        if (requests.isCurrent(ticket)) setState(dumpState(answer));
      },
      (err: unknown) => {
        if (requests.isCurrent(ticket)) setState(errorState(err));
      },
    );
    // A newer request, or the panel closing, makes this one stale.
    return () => {
      requests.begin();
    };
  }, [store, tab, activeId, reloads]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const text = state.kind === 'text' ? state.text : '';
  const copy = async (): Promise<void> => {
    if (text === '' || !(await copyText(text))) return;
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), copiedForMs);
  };

  const copyLabel = copied ? t('debugPanel.copied') : t('debugPanel.copy');
  return (
    <aside className="debug-panel" aria-label={t('debugPanel.title')}>
      <header className="debug-panel-head">
        <h2>{t('debugPanel.title')}</h2>
        <div className="debug-panel-actions">
          <button
            type="button"
            className="icon-button"
            aria-label={t('debugPanel.refresh')}
            title={t('debugPanel.refresh')}
            onClick={() => setReloads((n) => n + 1)}
          >
            <RefreshCw size={15} aria-hidden />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={copyLabel}
            title={copyLabel}
            disabled={text === ''}
            onClick={() => void copy()}
          >
            {copied ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />}
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={t('debugPanel.close')}
            title={t('debugPanel.close')}
            onClick={() => void store.getState().setDebugPanelOpen(false)}
          >
            <X size={16} aria-hidden />
          </button>
        </div>
      </header>
      <Tabs.Root
        className="debug-panel-tabs"
        value={tab}
        onValueChange={(value) => {
          if (isDebugTab(value)) setTab(value);
        }}
      >
        <Tabs.List className="debug-panel-tab-list" aria-label={t('debugPanel.title')}>
          {debugTabs.map(({ id }) => (
            <Tabs.Trigger key={id} value={id} className="debug-panel-tab">
              {t(`debugPanel.${id}`)}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
        {debugTabs.map(({ id }) => (
          <Tabs.Content key={id} value={id} className="debug-panel-body">
            {id === tab && <DumpView state={state} />}
          </Tabs.Content>
        ))}
      </Tabs.Root>
    </aside>
  );
}
