// The design-system page of the developer tools: the interface's controls, the themes' colours
// and every look of a chat message, drawn by the real components from sample data. The samples
// live in a store of their own over a back end that answers nothing, so trying them (answering
// the sample question or a sample confirmation, say) never touches the real conversations.
import { Plus, Settings as SettingsIcon, X } from 'lucide-react';
import { useEffect, useMemo, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Composer } from '../chat/composer/Composer';
import { ConfirmDialog } from '../chat/composer/ConfirmDialog';
import { MessageItem } from '../chat/messages/MessageItem';
import { MessageTextProvider, useT } from '../chat/messages/useT';
import type { Translate } from '../i18n';
import { AppStoreContext, useAppStore } from '../state/context';
import { createAppStore, type Backend } from '../state/store';
import type { Message } from '../state/types';
import { buildSamples, sampleConfirms, type ConfirmSample, type Samples } from './samples';
import { colorTokens, styleSheetText, themeSwatches, type Swatch } from './swatches';
import '../chat/messages/messages.css';
import './designSystem.css';

// The sample confirmations, each opened by a button of its own.
const confirmButtons: [ConfirmSample, string][] = [
  ['command', 'confirmCommand'],
  ['write', 'confirmWrite'],
  ['edit', 'confirmEdit'],
  ['fetch', 'confirmFetch'],
];

const sampleBackend: Backend = { call: () => Promise.resolve(null) };
const sampleConversation = 'sample';

function sampleStore(t: Translate, samples: Samples) {
  const store = createAppStore({ backend: sampleBackend, t, log: () => {}, storage: null });
  // The dialogs show the active conversation's requests: the samples belong to one of their own.
  store.setState({
    phase: 'ready',
    sessionTokens: samples.sessionTokens,
    activeConversationId: sampleConversation,
    asks: { [sampleConversation]: samples.ask },
  });
  return store;
}

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="ds-section" aria-labelledby={`ds-${id}`}>
      <h2 id={`ds-${id}`}>{title}</h2>
      {children}
    </section>
  );
}

function Messages({ messages }: { messages: Message[] }) {
  return (
    <div className="ds-messages">
      <MessageTextProvider>
        {messages.map((m) => (
          <MessageItem key={m.id} message={m} />
        ))}
      </MessageTextProvider>
    </div>
  );
}

function SwatchCard({ swatch, label }: { swatch: Swatch; label: string }) {
  const { tokens } = swatch;
  return (
    <figure className="ds-swatch">
      <figcaption>
        {label} <span className="ds-swatch-theme">{swatch.theme}</span>
      </figcaption>
      {/* The theme's own colours, read from the style sheet: this preview is not in the page's theme. */}
      <div
        className="ds-swatch-preview"
        style={{ background: tokens['--bg'], color: tokens['--text'], borderColor: tokens['--border'] }}
      >
        <span>Aa</span>
        <span style={{ color: tokens['--muted'] }}>Aa</span>
        <span style={{ color: tokens['--accent'] }}>Aa</span>
        <span style={{ color: tokens['--error'] }}>Aa</span>
        <span
          className="ds-swatch-button"
          style={{ background: tokens['--accent'], color: tokens['--accent-text'] }}
        >
          Aa
        </span>
      </div>
      <ul className="ds-swatch-tokens">
        {colorTokens.map((name) => (
          <li key={name}>
            <span className="ds-chip" style={{ background: tokens[name] }} aria-hidden />
            <code>{name}</code>
            <code className="ds-value">{tokens[name] ?? '—'}</code>
          </li>
        ))}
      </ul>
    </figure>
  );
}

export function DesignSystem() {
  const { t: tr } = useTranslation();
  const t = useT();
  const store = useAppStore();
  const samples = useMemo(() => buildSamples(t, Date.now()), [t]);
  const samplesStore = useMemo(() => sampleStore(t, samples), [t, samples]);
  const swatches = useMemo(() => {
    const dark = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
    return themeSwatches(styleSheetText(document.styleSheets), dark);
  }, []);
  const confirms = useMemo(() => sampleConfirms(), []);
  const close = useRef<HTMLButtonElement>(null);
  const body = useRef<HTMLDivElement>(null);

  // The sample composer takes the focus for its question, as it does in the chat; the page
  // opens at its top with the focus on its way out instead. Runs after the samples' effects.
  useEffect(() => {
    close.current?.focus({ preventScroll: true });
    if (body.current) body.current.scrollTop = 0;
  }, [samplesStore]);

  const s = (name: string) => tr(`designSystem.samples.${name}`);
  const section = (name: string) => tr(`designSystem.sections.${name}`);

  return (
    <section className="design-system view" aria-labelledby="design-system-title">
      <header className="design-system-head view-head">
        <h1 id="design-system-title">{tr('designSystem.title')}</h1>
        <button
          ref={close}
          type="button"
          className="icon-button"
          aria-label={tr('designSystem.close')}
          title={tr('designSystem.close')}
          onClick={() => store.getState().setView('chat')}
        >
          <X size={18} aria-hidden />
        </button>
      </header>
      <div className="design-system-body" ref={body}>
        <div className="design-system-column">
          <p className="ds-intro">{tr('designSystem.intro')}</p>

          <Section id="buttons" title={section('buttons')}>
            <div className="ds-row">
              <button type="button" className="button primary">
                {s('primary')}
              </button>
              <button type="button" className="button">
                {s('plain')}
              </button>
              <button type="button" className="button" disabled>
                {s('disabled')}
              </button>
              <button type="button" className="icon-button" aria-label={s('iconButton')} title={s('iconButton')}>
                <SettingsIcon size={18} aria-hidden />
              </button>
              <button type="button" className="icon-button" aria-label={tr('sidebar.newChat')} title={tr('sidebar.newChat')}>
                <Plus size={18} aria-hidden />
              </button>
            </div>
          </Section>

          <Section id="inputs" title={section('inputs')}>
            <div className="ds-form">
              <label className="ds-field">
                <span>{s('textField')}</span>
                <input type="text" className="ds-input" placeholder={s('textPlaceholder')} />
              </label>
              <label className="ds-field">
                <span>{s('textArea')}</span>
                <textarea className="ds-input" rows={3} placeholder={s('textPlaceholder')} />
              </label>
              <label className="ds-check">
                <input type="checkbox" defaultChecked />
                <span>{s('checkbox')}</span>
              </label>
            </div>
          </Section>

          <Section id="colors" title={section('colors')}>
            <div className="ds-swatches">
              {swatches.map((swatch) => (
                <SwatchCard key={swatch.mode} swatch={swatch} label={tr(`settings.general.themes.${swatch.mode}`)} />
              ))}
            </div>
          </Section>

          <AppStoreContext.Provider value={samplesStore}>
            <Section id="messages" title={section('messages')}>
              <Messages messages={[samples.user, samples.reasoning]} />
            </Section>
            <Section id="markdown" title={section('markdown')}>
              <Messages messages={[samples.markdown]} />
            </Section>
            <Section id="tools" title={section('tools')}>
              <Messages messages={[samples.tools, samples.interrupted]} />
            </Section>
            <Section id="subagent" title={section('subagent')}>
              <Messages messages={[samples.subagentRunning, samples.subagentDone]} />
            </Section>
            <Section id="plan" title={section('plan')}>
              <Messages messages={[samples.plan]} />
            </Section>
            <Section id="error" title={section('error')}>
              <Messages messages={[samples.error]} />
            </Section>
            <Section id="debug" title={section('debug')}>
              <Messages messages={[samples.debug]} />
            </Section>
            <Section id="usage" title={section('usage')}>
              <Messages messages={[samples.usage]} />
            </Section>
            <Section id="question" title={section('question')}>
              <div className="ds-composer">
                <Composer />
              </div>
            </Section>
            <Section id="confirm" title={section('confirm')}>
              <div className="ds-row">
                {confirmButtons.map(([name, label]) => (
                  <button
                    key={name}
                    type="button"
                    className="button"
                    onClick={() => samplesStore.setState({ confirms: { [sampleConversation]: confirms[name] } })}
                  >
                    {s(label)}
                  </button>
                ))}
              </div>
              <ConfirmDialog />
            </Section>
          </AppStoreContext.Provider>
        </div>
      </div>
    </section>
  );
}
