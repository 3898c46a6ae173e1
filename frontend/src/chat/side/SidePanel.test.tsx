import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { createI18n, translatorFor } from '../../i18n';
import { AppStoreContext } from '../../state/context';
import { createAppStore, type AppData } from '../../state/store';
import type { Conversation, Project } from '../../state/types';
import { fakeBackend, type Handler } from '../composer/testStore';
import { McpList } from './McpList';
import { ProjectDialog } from './ProjectDialog';
import { SidePanel } from './SidePanel';

afterEach(cleanup);

function wrap(store: ReturnType<typeof createAppStore>, node: ReactNode) {
  const i18n = createI18n('ru');
  return render(
    <I18nextProvider i18n={i18n}>
      <AppStoreContext.Provider value={store}>{node}</AppStoreContext.Provider>
    </I18nextProvider>,
  );
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

const project = (id: string, name: string, extra: Partial<Project> = {}): Project => ({ id, name, created_at: 0, updated_at: 0, ...extra });
const conv = (id: string, title: string, projectId: string, createdAt = Date.now()): Conversation => ({
  id,
  title,
  projectId,
  createdAt,
  messages: [],
  messagesLoaded: true,
  model: '',
});

function mountPanel(state: Partial<AppData>, handlers: Record<string, Handler> = {}) {
  const fake = fakeBackend(handlers);
  const store = createAppStore({ backend: fake.backend, t: translatorFor(createI18n('ru', false)), log: () => {} });
  store.setState({
    phase: 'ready',
    projects: [project('default', 'Общее'), project('p1', 'Сайт', { directory: '/srv/site', instructions: 'Кратко' })],
    conversations: [conv('c1', 'План релиза', 'default'), conv('c2', 'Вёрстка', 'p1'), conv('c3', 'Заметки', 'default')],
    activeConversationId: 'c1',
    ...state,
  });
  wrap(store, <SidePanel />);
  return { ...fake, store };
}

const allChats = () => screen.getByRole('button', { name: 'Все чаты' }).closest('section') as HTMLElement;

describe('side panel lists', () => {
  it('filters every list by title while searching and says when nothing matches', () => {
    mountPanel({});
    fireEvent.click(screen.getByRole('button', { name: 'Поиск' }));
    const field = screen.getByPlaceholderText('Поиск...');
    fireEvent.change(field, { target: { value: 'ПЛАН' } });
    expect(within(allChats()).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['План релиза']);

    fireEvent.change(field, { target: { value: 'нет такого' } });
    expect(allChats().textContent).toContain('Ничего не найдено');

    fireEvent.click(screen.getByRole('button', { name: 'Закрыть поиск' }));
    expect(screen.queryByPlaceholderText('Поиск...')).toBeNull();
    expect(within(allChats()).getAllByRole('listitem')).toHaveLength(3);
  });

  it('says there are no conversations when there are none', () => {
    mountPanel({ conversations: [], activeConversationId: null });
    expect(allChats().textContent).toContain('Нет диалогов');
  });

  it('clears the search when the project changes', async () => {
    const { named } = mountPanel({});
    fireEvent.click(screen.getByRole('button', { name: 'Поиск' }));
    fireEvent.change(screen.getByPlaceholderText('Поиск...'), { target: { value: 'zzz' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сайт' }));
    await flush();
    expect(named('SwitchProject')).toEqual([['p1']]);
    expect(screen.queryByPlaceholderText('Поиск...')).toBeNull();
    expect(allChats().textContent).not.toContain('Ничего не найдено');
    // The row opened to its conversation.
    expect(screen.getByRole('button', { name: 'Сайт' }).closest('li')?.textContent).toContain('Вёрстка');
  });
});

describe('opening conversations', () => {
  it('switches to the conversation and back to the chat view', async () => {
    const { store, named } = mountPanel({ view: 'settings' });
    fireEvent.click(within(allChats()).getByRole('button', { name: 'Заметки' }));
    await flush();
    expect(named('SwitchProject')).toEqual([]);
    expect(named('SwitchConversation')).toEqual([['c3']]);
    expect(store.getState().activeConversationId).toBe('c3');
    expect(store.getState().view).toBe('chat');
  });

  it('makes the conversation\'s project active first', async () => {
    const { store, calls } = mountPanel({});
    fireEvent.click(within(allChats()).getByRole('button', { name: 'Вёрстка' }));
    await flush();
    expect(calls.map(([m]) => m).filter((m) => m === 'SwitchProject' || m === 'SwitchConversation')).toEqual(['SwitchProject', 'SwitchConversation']);
    expect(store.getState().activeProjectId).toBe('p1');
    expect(store.getState().activeConversationId).toBe('c2');
  });

  it('does not switch (and so stop the run of) the open conversation', async () => {
    const { store, named } = mountPanel({ view: 'usage', runs: { c1: 'm1' } });
    fireEvent.click(within(allChats()).getByRole('button', { name: 'План релиза' }));
    await flush();
    expect(named('SwitchConversation')).toEqual([]);
    expect(named('StopAgent')).toEqual([]);
    expect(store.getState().view).toBe('chat');
  });

  it.each([
    ['Новый чат', [], 'default'],
    ['Новый чат в проекте', ['p1'], 'p1'],
  ] as const)('"%s" creates a conversation in its project', async (label, switched, projectId) => {
    const { store, named } = mountPanel({}, { CreateConversation: () => 'new1' });
    fireEvent.click(screen.getByRole('button', { name: label }));
    await flush();
    expect(named('SwitchProject')).toEqual(switched.map((p) => [p]));
    expect(named('CreateConversation')).toHaveLength(1);
    expect(store.getState().conversations[0]).toMatchObject({ id: 'new1', projectId });
  });

  it('deletes a conversation with its button', async () => {
    const { store, named } = mountPanel({});
    const entry = within(allChats()).getByRole('button', { name: 'Заметки' }).closest('li') as HTMLElement;
    fireEvent.click(within(entry).getByRole('button', { name: 'Удалить чат' }));
    await flush();
    expect(named('DeleteConversation')).toEqual([['c3']]);
    expect(store.getState().conversations.map((c) => c.id)).toEqual(['c1', 'c2']);
  });
});

function openProjectMenu() {
  const trigger = screen.getByRole('button', { name: 'Действия с проектом' });
  fireEvent.pointerDown(trigger, { button: 0, pointerType: 'mouse' });
  return screen.getByRole('menu');
}

describe('project menu', () => {
  it('deletes a project only after confirmation', async () => {
    const { named } = mountPanel({}, { ListProjects: () => [project('default', 'Общее')] });
    fireEvent.click(within(openProjectMenu()).getByRole('menuitem', { name: 'Удалить' }));
    let dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain('«Сайт»');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Отмена' }));
    await flush();
    expect(named('DeleteProject')).toEqual([]);
    expect(screen.queryByRole('alertdialog')).toBeNull();

    fireEvent.click(within(openProjectMenu()).getByRole('menuitem', { name: 'Удалить' }));
    dialog = screen.getByRole('alertdialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Удалить' }));
    await flush();
    expect(named('DeleteProject')).toEqual([['p1']]);
  });

  it('edits a project sending only the changed fields', async () => {
    const { named } = mountPanel({});
    fireEvent.click(within(openProjectMenu()).getByRole('menuitem', { name: 'Редактировать' }));
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('Редактировать проект');
    fireEvent.change(within(dialog).getByDisplayValue('Сайт'), { target: { value: 'Сайт 2' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Сохранить' }));
    await flush();
    expect(named('UpdateProject')).toEqual([['p1', '{"name":"Сайт 2"}']]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the project\'s command isolation and sends it when it is turned off', async () => {
    const { named } = mountPanel({ projects: [project('default', 'Общее'), project('p1', 'Сайт', { isolate_commands: true })] });
    fireEvent.click(within(openProjectMenu()).getByRole('menuitem', { name: 'Редактировать' }));
    const box = screen.getByRole('checkbox', { name: 'Изолировать одобренные команды' }) as HTMLInputElement;
    expect(box.checked).toBe(true);
    expect(screen.getByRole('dialog').textContent).toContain('Папка проекта доступна для записи, остальное только для чтения, без сети');
    fireEvent.click(box);
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await flush();
    expect(named('UpdateProject')).toEqual([['p1', '{"isolate_commands":false}']]);
  });
});

describe('new project', () => {
  it('creates the project from the dialog and remembers that the folder chooser is missing', async () => {
    const { named } = mountPanel(
      {},
      {
        SelectDirectory: () => {
          throw new Error('SelectDirectory: not available in browser mode');
        },
        CreateProject: () => 'p9',
        ListProjects: () => [project('default', 'Общее'), project('p9', 'Документы', { directory: '/home/u/docs' })],
      },
    );
    fireEvent.click(screen.getByRole('button', { name: 'Новый проект' }));
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку/ }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Отмена' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Новый проект' }));
    expect(screen.queryByRole('button', { name: /Выбрать папку/ })).toBeNull();
    fireEvent.change(screen.getByRole('textbox', { name: 'Рабочая директория' }), { target: { value: '/home/u/docs' } });
    fireEvent.change(screen.getByPlaceholderText('Мой проект'), { target: { value: 'Документы' } });
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    await flush();
    expect(named('CreateProject')).toEqual([['Документы', '/home/u/docs', '']]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('button', { name: 'Документы' })).toBeTruthy();
  });

  it('creates an isolated project in two steps: the project, then its setting', async () => {
    const { calls } = mountPanel({}, { CreateProject: () => 'p9' });
    fireEvent.click(screen.getByRole('button', { name: 'Новый проект' }));
    const box = screen.getByRole('checkbox', { name: 'Изолировать одобренные команды' }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.change(screen.getByPlaceholderText('Мой проект'), { target: { value: 'Песочница' } });
    fireEvent.click(box);
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    await flush();
    expect(calls.filter(([m]) => m === 'CreateProject' || m === 'UpdateProject')).toEqual([
      ['CreateProject', ['Песочница', '', '']],
      ['UpdateProject', ['p9', '{"isolate_commands":true}']],
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('bottom buttons', () => {
  it.each([
    ['Настройки', 'settings'],
    ['Статистика', 'usage'],
    ['Design System', 'designsystem'],
  ] as const)('"%s" opens its view', (label, view) => {
    const { store } = mountPanel({ devTools: true });
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(store.getState().view).toBe(view);
  });

  it('shows the developer buttons only with developer tools, and toggles the debug panel', async () => {
    mountPanel({ devTools: false });
    expect(screen.queryByRole('button', { name: 'Отладка' })).toBeNull();
    cleanup();
    const { store, named } = mountPanel({ devTools: true });
    fireEvent.click(screen.getByRole('button', { name: 'Отладка' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Отладка' }));
    await flush();
    expect(named('SetDebugMode')).toEqual([[true], [false]]);
    expect(store.getState().debugPanelOpen).toBe(false);
  });

  it('opens the MCP list fresh, connects a server and closes on Escape', async () => {
    let connected = false;
    const { named } = mountPanel(
      {},
      {
        GetMCPConnections: () => [
          { name: 'files', connected: true, toolCount: 3 },
          { name: 'tracker', connected, toolCount: connected ? 21 : 0 },
        ],
        ConnectMCP: () => {
          connected = true;
        },
      },
    );
    fireEvent.click(screen.getByRole('button', { name: 'MCP серверы' }));
    await flush();
    expect(named('GetMCPConnections')).toHaveLength(1);
    const list = screen.getByRole('dialog');
    expect(list.textContent).toContain('3 инструмента');
    expect(list.textContent).not.toContain('0 инструментов');

    fireEvent.click(within(list).getByRole('button', { name: 'Подключить' }));
    await flush();
    expect(named('ConnectMCP')).toEqual([['tracker']]);
    expect(screen.getByRole('dialog').textContent).toContain('21 инструмент');

    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('MCP list without servers', () => {
  it.each([
    ['page', true],
    ['popover', false],
  ] as const)('%s variant explains where servers come from: %s', async (variant, explains) => {
    const fake = fakeBackend({ GetMCPConnections: () => null });
    const store = createAppStore({ backend: fake.backend, t: translatorFor(createI18n('ru', false)), log: () => {} });
    const { container } = wrap(store, <McpList variant={variant} />);
    await flush();
    expect(fake.named('GetMCPConnections')).toHaveLength(1);
    expect(container.textContent).toContain('MCP серверы не настроены');
    expect(container.textContent?.includes('Добавьте серверы в .orvex/mcp.json')).toBe(explains);
    expect(container.textContent?.includes('Model Context Protocol — подключаемые инструменты для агента')).toBe(explains);
    fireEvent.click(screen.getByRole('button', { name: 'Обновить' }));
    await flush();
    expect(fake.named('GetMCPConnections')).toHaveLength(2);
  });
});

describe('project dialog', () => {
  function mountDialog(handlers: Record<string, Handler>, submit: (f: unknown) => Promise<string | null>, existing: Project | null = null) {
    const fake = fakeBackend(handlers);
    const store = createAppStore({ backend: fake.backend, t: translatorFor(createI18n('ru', false)), log: () => {} });
    const onSubmit = vi.fn(submit);
    const onClose = vi.fn();
    wrap(store, <ProjectDialog project={existing} onSubmit={onSubmit} onClose={onClose} />);
    return { onSubmit, onClose, ...fake };
  }

  it('takes a typed directory where the folder chooser is missing and submits on Enter', async () => {
    const { onSubmit, onClose } = mountDialog(
      {
        SelectDirectory: () => {
          throw new Error('SelectDirectory: not available in browser mode');
        },
      },
      async () => null,
    );
    const create = screen.getByRole('button', { name: 'Создать' });
    expect(create).toHaveProperty('disabled', true);
    expect(screen.getByRole('dialog').textContent).toContain('Не выбрана (без FS-тулзов)');

    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку/ }));
    await flush();
    const directory = screen.getByRole('textbox', { name: 'Рабочая директория' });
    fireEvent.change(directory, { target: { value: ' /home/u/site ' } });
    const name = screen.getByPlaceholderText('Мой проект');
    fireEvent.change(name, { target: { value: ' Сайт ' } });
    fireEvent.change(screen.getByPlaceholderText('Дополнительные инструкции для агента в этом проекте...'), { target: { value: 'Отвечай кратко' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    expect(onSubmit).toHaveBeenCalledWith({ name: 'Сайт', directory: '/home/u/site', instructions: 'Отвечай кратко', isolateCommands: false });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('puts the chosen folder in, and a cancelled choice changes nothing', async () => {
    const answers = ['/srv/app', ''];
    mountDialog({ SelectDirectory: () => answers.shift() }, async () => null);
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку/ }));
    await flush();
    expect(screen.getByRole('dialog').textContent).toContain('/srv/app');
    fireEvent.click(screen.getByRole('button', { name: /Выбрать папку/ }));
    await flush();
    expect(screen.getByRole('dialog').textContent).toContain('/srv/app');
    expect(screen.queryByRole('textbox', { name: 'Рабочая директория' })).toBeNull();
  });

  it('lets the user clear the directory of an edited project', async () => {
    const { onSubmit } = mountDialog({}, async () => null, project('p1', 'Сайт', { directory: '/srv/site' }));
    expect(screen.getByRole('dialog').textContent).not.toContain('Без директории агент');
    fireEvent.click(screen.getByRole('button', { name: 'Очистить директорию' }));
    expect(screen.getByRole('dialog').textContent).toContain('Без директории агент не получит инструменты для работы с файлами');
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await flush();
    expect(onSubmit).toHaveBeenCalledWith({ name: 'Сайт', directory: '', instructions: '', isolateCommands: false });
  });

  it('keeps the dialog and the typed values when the call fails, showing "Создание..." meanwhile', async () => {
    let finish: (v: string | null) => void = () => {};
    const { onClose } = mountDialog({}, () => new Promise((resolve) => (finish = resolve)));
    fireEvent.change(screen.getByPlaceholderText('Мой проект'), { target: { value: 'Сайт' } });
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    expect(screen.getByRole('button', { name: 'Создание...' })).toHaveProperty('disabled', true);
    await act(async () => finish('mkdir /home/u/.orvex/projects/x: permission denied'));
    expect(screen.getByRole('alert').textContent).toBe('mkdir /home/u/.orvex/projects/x: permission denied');
    expect(screen.getByDisplayValue('Сайт')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('does not submit without a name and closes on Escape', async () => {
    const { onSubmit, onClose } = mountDialog({}, async () => null);
    const name = screen.getByPlaceholderText('Мой проект');
    fireEvent.change(name, { target: { value: '   ' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(name, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
