// A stand-in for the chat screens: the projects and their conversations as the store holds them.
import { useTranslation } from 'react-i18next';
import type { Conversation, Project } from '../state/types';
import { groupByProject } from './ready';

export function Ready({
  projects,
  conversations,
  activeProjectId,
  activeConversationId,
}: {
  projects: Project[];
  conversations: Conversation[];
  activeProjectId: string;
  activeConversationId: string | null;
}) {
  const { t } = useTranslation();
  const groups = groupByProject(projects, conversations, t('welcome.defaultProject'));
  return (
    <main className="shell">
      <header className="shell-header">
        <h1>{t('app.name')}</h1>
      </header>
      <section className="panel" aria-labelledby="projects-title">
        <h2 id="projects-title">{t('sidebar.projects')}</h2>
        <ul className="projects">
          {groups.map((g) => {
            const active = g.id === activeProjectId;
            return (
              <li key={g.id} className={active ? 'project active' : 'project'} aria-current={active || undefined}>
                <div className="project-head">
                  <span className="name">{g.name}</span>
                  {g.directory && <span className="directory">{g.directory}</span>}
                </div>
                {g.conversations.length === 0 ? (
                  <p className="muted">{t('sidebar.noChats')}</p>
                ) : (
                  <ul className="chats">
                    {g.conversations.map((c) => (
                      <li key={c.id} className={c.id === activeConversationId ? 'chat active' : 'chat'} aria-current={c.id === activeConversationId || undefined}>
                        {c.title || t('chat.newChat')}
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
      </section>
    </main>
  );
}
