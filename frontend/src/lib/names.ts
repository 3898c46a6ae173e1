// Names the back end gives before the user names anything. They are stored as the back end wrote
// them (in Russian); while unchanged they are shown in the interface's language. Pure.

// Only keys without options are looked up, so React's t fits as it is.
type Translate = (key: string) => string;

export const defaultProjectId = 'default';
export const storedDefaultProject = { id: defaultProjectId, name: 'Общее' } as const;
export const storedNewChatTitle = 'Новый чат';

export function projectName(project: { id: string; name: string }, t: Translate): string {
  const unchanged = project.id === storedDefaultProject.id && project.name === storedDefaultProject.name;
  return unchanged ? t('welcome.defaultProject') : project.name;
}

export function conversationTitle(title: string, t: Translate): string {
  return title === storedNewChatTitle ? t('chat.newChat') : title;
}
