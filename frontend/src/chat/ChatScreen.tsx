// The ready application: side panel, the active view (the chat, or settings, usage and the
// design-system page), the debug panel beside the chat, and the confirmation dialog. Owns the global keyboard shortcuts and the
// lists the chat needs once (models, MCP connections).
import { lazy, Suspense, useEffect } from 'react';
import { useTranslation } from 'react-i18next';

import { conversationTitle } from '../lib/names';
import { Usage } from '../usage/Usage';
import { useApp, useAppStore } from '../state/context';
import { activeConfirm, activeConversation, activeRunning } from '../state/selectors';
import { Composer } from './composer/Composer';
import { ConfirmDialog } from './composer/ConfirmDialog';
import { MessageList } from './messages/MessageList';
import { isTextField, shortcutFor } from './shortcuts';
import { SidePanel } from './side/SidePanel';
import { TopBar } from './top/TopBar';
import './chat.css';

// Views the chat does not need at start load on first use, keeping the page's first script small.
const Settings = lazy(() => import('../settings/Settings').then((m) => ({ default: m.Settings })));
const DesignSystem = lazy(() => import('../designsystem/DesignSystem').then((m) => ({ default: m.DesignSystem })));
const DebugPanel = lazy(() => import('../debug/DebugPanel').then((m) => ({ default: m.DebugPanel })));

function useShortcuts(): void {
  const store = useAppStore();
  useEffect(() => {
    const onKey = (e: KeyboardEvent): void => {
      const s = store.getState();
      const action = shortcutFor({
        key: e.key,
        ctrlKey: e.ctrlKey,
        metaKey: e.metaKey,
        shiftKey: e.shiftKey,
        altKey: e.altKey,
        inTextField: isTextField(e.target),
        running: activeRunning(s),
        handled: e.defaultPrevented,
        dialogOpen: activeConfirm(s) !== null || document.querySelector('[role="dialog"],[role="alertdialog"],[role="menu"]') !== null,
      });
      if (!action) return;
      e.preventDefault();
      if (action === 'newChat') void s.createConversation();
      else if (action === 'toggleSidePanel') s.setSidePanelOpen(!s.sidePanelOpen);
      else void s.stopAgent();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store]);
}

// The page's level-one heading for screen readers: the open conversation's title. The top bar
// shows (and edits) the title for the eye.
function ChatHeading() {
  const { t } = useTranslation();
  const title = useApp((s) => activeConversation(s)?.title ?? '');
  return <h1 className="visually-hidden">{title !== '' ? conversationTitle(title, t) : t('app.name')}</h1>;
}

export function ChatScreen() {
  const store = useAppStore();
  const sidePanelOpen = useApp((s) => s.sidePanelOpen);
  const view = useApp((s) => s.view);
  const debugOpen = useApp((s) => s.debugPanelOpen);
  useShortcuts();
  useEffect(() => {
    void store.getState().loadModels();
    void store.getState().refreshMcp();
  }, [store]);

  return (
    <div className="chat-layout">
      {sidePanelOpen && <SidePanel />}
      <main className="chat-main">
        {view === 'chat' ? (
          <>
            <ChatHeading />
            <TopBar />
            <MessageList />
            <Composer />
          </>
        ) : view === 'usage' ? (
          <Usage />
        ) : (
          <Suspense fallback={null}>{view === 'settings' ? <Settings /> : <DesignSystem />}</Suspense>
        )}
      </main>
      {view === 'chat' && debugOpen && (
        <Suspense fallback={null}>
          <DebugPanel />
        </Suspense>
      )}
      <ConfirmDialog />
    </div>
  );
}
