// The chat's top bar: side panel and new-chat buttons, the project and conversation title (renamed
// in place), the plan badge, export, the theme switch and the model selector. Also the window's
// drag area; its controls opt out of dragging in the style sheet.
import { Check, ChevronDown, FileDown, ListChecks, Moon, PanelLeft, SquarePen, Sun } from 'lucide-react';
import { DropdownMenu, Popover } from 'radix-ui';
import { useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';

import type { Translate } from '../../i18n';
import { conversationTitle, projectName } from '../../lib/names';
import { useApp } from '../../state/context';
import type { AppState } from '../../state/store';
import type { Conversation } from '../../state/types';
import { useTheme } from '../../theme/context';
import { currentModelName, editedTitle, groupModels, latestPlan, planBadgeOf, planPercent, themeButton, type PlanBadge } from './topBar';
import './topBar.css';

function useT(): Translate {
  const { t } = useTranslation();
  return (key, options) => String(t(key, options ?? {}));
}

function activeConversation(s: AppState): Conversation | undefined {
  return s.conversations.find((c) => c.id === s.activeConversationId);
}

function Title({ conversation }: { conversation: Pick<Conversation, 'id' | 'title'> | undefined }) {
  const t = useT();
  const rename = useApp((s) => s.renameConversation);
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState('');
  // Enter and Escape end editing before the input goes away; its blur must not act a second time.
  const finished = useRef(false);

  if (!conversation) return <span className="top-bar-title">{t('app.name')}</span>;

  const begin = (): void => {
    finished.current = false;
    setValue(conversation.title);
    setEditing(true);
  };
  const end = (save: boolean): void => {
    if (finished.current) return;
    finished.current = true;
    setEditing(false);
    const title = save ? editedTitle(conversation.title, value) : null;
    if (title !== null) void rename(conversation.id, title);
  };

  if (editing) {
    return (
      <input
        className="top-bar-title-input"
        value={value}
        autoFocus
        aria-label={t('topbar.renameHint')}
        onChange={(e) => setValue(e.target.value)}
        onFocus={(e) => e.target.select()}
        onBlur={() => end(true)}
        onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === 'Enter') {
            e.preventDefault();
            end(true);
          } else if (e.key === 'Escape') {
            // Cancelling the edit is all this Escape means: it must not also stop a run.
            e.preventDefault();
            e.stopPropagation();
            end(false);
          }
        }}
      />
    );
  }
  return (
    <span
      className="top-bar-title"
      title={t('topbar.renameHint')}
      tabIndex={0}
      onDoubleClick={begin}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === 'F2') {
          e.preventDefault();
          begin();
        }
      }}
    >
      {conversationTitle(conversation.title, t)}
    </span>
  );
}

function PlanPopover({ badge }: { badge: PlanBadge }) {
  const t = useT();
  const percent = planPercent(badge);
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="top-bar-badge">
          <ListChecks size={14} aria-hidden />
          {t('topbar.planBadge', { completed: badge.completed, total: badge.total })}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="top-bar-popover plan-popover" align="end" sideOffset={6}>
          <div className="plan-popover-goal">{badge.goal.trim() !== '' ? badge.goal : t('topbar.plan')}</div>
          <div
            className="plan-popover-bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div className="plan-popover-fill" style={{ width: `${percent}%` }} />
          </div>
          <ol className="plan-popover-steps">
            {badge.steps.map((step) => (
              <li key={step.id} className={`plan-step plan-step-${step.status}`}>
                {step.description}
              </li>
            ))}
          </ol>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function ThemeSwitch() {
  const t = useT();
  const theme = useTheme();
  if (!theme) return null;
  const button = themeButton(t, theme.mode);
  const next = button.next;
  return (
    <button
      type="button"
      className="top-bar-icon"
      aria-label={button.hint}
      title={button.hint}
      // Not `disabled`: a keyboard user still reaches the button and hears why it does nothing.
      aria-disabled={next === null}
      onClick={() => {
        if (next) theme.setMode(next);
      }}
    >
      {theme.resolved === 'dark' ? <Sun size={16} aria-hidden /> : <Moon size={16} aria-hidden />}
    </button>
  );
}

function ModelSelector() {
  const t = useT();
  const models = useApp((s) => s.models);
  const current = useApp((s) => s.currentModel);
  const loadModels = useApp((s) => s.loadModels);
  const setModel = useApp((s) => s.setModel);
  const groups = groupModels(t, models);
  const caption = currentModelName(models, current);
  return (
    <DropdownMenu.Root onOpenChange={(open) => open && void loadModels()}>
      <DropdownMenu.Trigger asChild>
        <button type="button" className="top-bar-model">
          <span className={caption === '' ? 'top-bar-model-name top-bar-model-none' : 'top-bar-model-name'}>
            {caption === '' ? t('topbar.noModels') : caption}
          </span>
          <ChevronDown size={14} aria-hidden />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="top-bar-popover model-menu" align="end" sideOffset={6}>
          {groups.length === 0 && <div className="model-menu-empty">{t('topbar.noModels')}</div>}
          <DropdownMenu.RadioGroup value={current} onValueChange={(id) => void setModel(id)}>
            {groups.map((group) => (
              <DropdownMenu.Group key={group.provider} className="model-menu-group">
                <DropdownMenu.Label className="model-menu-provider">{group.provider}</DropdownMenu.Label>
                {group.models.map((m) => (
                  <DropdownMenu.RadioItem key={m.id} value={m.id} className="model-menu-item">
                    <span className="model-menu-check">
                      <DropdownMenu.ItemIndicator>
                        <Check size={14} aria-hidden />
                      </DropdownMenu.ItemIndicator>
                    </span>
                    <span className="model-menu-name">{m.name}</span>
                    {m.compatible && <span className="model-menu-mark">{t('topbar.compatible')}</span>}
                    {m.context !== '' && <span className="model-menu-context">{m.context}</span>}
                  </DropdownMenu.RadioItem>
                ))}
              </DropdownMenu.Group>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function TopBar() {
  const t = useT();
  // Only what the bar shows, each a value that a streamed token leaves as it was: the bar must not
  // render on every token.
  const id = useApp((s) => activeConversation(s)?.id);
  const title = useApp((s) => activeConversation(s)?.title ?? '');
  const projectId = useApp((s) => activeConversation(s)?.projectId ?? '');
  const hasMessages = useApp((s) => (activeConversation(s)?.messages.length ?? 0) > 0);
  const plan = useApp((s) => {
    const c = activeConversation(s);
    return c ? latestPlan(c.messages) : undefined;
  });
  const projects = useApp((s) => s.projects);
  const sidePanelOpen = useApp((s) => s.sidePanelOpen);
  const setSidePanelOpen = useApp((s) => s.setSidePanelOpen);
  const createConversation = useApp((s) => s.createConversation);
  const exportConversation = useApp((s) => s.exportConversation);

  const conversation = useMemo(() => (id === undefined ? undefined : { id, title }), [id, title]);
  const badge = useMemo(() => planBadgeOf(plan), [plan]);
  const project = id !== undefined && projectId !== 'default' ? projects.find((p) => p.id === projectId) : undefined;
  const canExport = id !== undefined && hasMessages;

  return (
    <header className="top-bar">
      <div className="top-bar-start">
        <button
          type="button"
          className="top-bar-icon"
          aria-label={t('topbar.sidePanel')}
          title={t('topbar.sidePanel')}
          aria-pressed={sidePanelOpen}
          onClick={() => setSidePanelOpen(!sidePanelOpen)}
        >
          <PanelLeft size={16} aria-hidden />
        </button>
        <button
          type="button"
          className="top-bar-icon"
          aria-label={t('topbar.newChat')}
          title={t('topbar.newChat')}
          onClick={() => void createConversation()}
        >
          <SquarePen size={16} aria-hidden />
        </button>
        <div className="top-bar-heading">
          {project && (
            <>
              <span className="top-bar-project">{projectName(project, t)}</span>
              <span className="top-bar-sep" aria-hidden>
                /
              </span>
            </>
          )}
          <Title key={conversation?.id ?? ''} conversation={conversation} />
        </div>
      </div>
      <div className="top-bar-end">
        {badge && <PlanPopover badge={badge} />}
        <button
          type="button"
          className="top-bar-icon"
          aria-label={t('topbar.export')}
          title={t('topbar.export')}
          disabled={!canExport}
          onClick={() => {
            if (id !== undefined) void exportConversation(id);
          }}
        >
          <FileDown size={16} aria-hidden />
        </button>
        <ThemeSwitch />
        <ModelSelector />
      </div>
    </header>
  );
}
