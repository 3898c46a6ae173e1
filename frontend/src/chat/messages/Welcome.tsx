// The empty conversation: a greeting, four starters that fill the composer, and where the agent
// works (project, directory, connected MCP servers).
import { ClipboardList, FileSearch, FileText, GitPullRequest } from 'lucide-react';

import { useApp } from '../../state/context';
import { activeRunning } from '../../state/selectors';
import { starterIds, welcomeFooter, type StarterId } from './messageView';
import { useMessageT } from './useT';

const starterIcons: Record<StarterId, typeof FileText> = {
  document: FileText,
  plan: ClipboardList,
  review: GitPullRequest,
  search: FileSearch,
};

export function Welcome() {
  const t = useMessageT();
  const running = useApp(activeRunning);
  const setDraft = useApp((s) => s.setDraft);
  const projects = useApp((s) => s.projects);
  const activeProjectId = useApp((s) => s.activeProjectId);
  const mcp = useApp((s) => s.mcp);
  const footer = welcomeFooter(t, projects, activeProjectId, mcp);
  return (
    <div className="welcome">
      <h2 className="welcome-title">{t('welcome.title')}</h2>
      <p className="welcome-text">{t('welcome.text')}</p>
      <div className="starters">
        {starterIds.map((id) => {
          const Icon = starterIcons[id];
          return (
            <button
              key={id}
              type="button"
              className="starter"
              disabled={running}
              onClick={() => setDraft(t(`welcome.starters.${id}.prompt`))}
            >
              <Icon size={18} className="starter-icon" aria-hidden />
              <span className="starter-title">{t(`welcome.starters.${id}.title`)}</span>
              <span className="starter-description">{t(`welcome.starters.${id}.description`)}</span>
            </button>
          );
        })}
      </div>
      <footer className="welcome-footer">
        <span>
          {t('welcome.project')}: <strong>{footer.project}</strong>
        </span>
        {footer.directory && <code className="welcome-directory">{footer.directory}</code>}
        <span>
          {t('welcome.mcp')}
          {footer.mcpConnected}
        </span>
      </footer>
    </div>
  );
}
