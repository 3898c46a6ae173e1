// The run: sending a message, stopping the run, and the back end's events (through the feed). The
// page adds no record of its own to a transcript but the notice of a send that did not go out.
import { titleFromMessage } from '../lib/title';
import type { Feed } from './feed';
import { limits, without, type Kit } from './kit';
import type { AppActions } from './store';
import type { Message } from './types';

// The text of the assistant message that stands for a failed send.
export function sendFailureText(err: unknown, fallback = 'Ошибка отправки'): string {
  if (err instanceof Error && err.message !== '') return err.message;
  if (typeof err === 'string' && err !== '') return err;
  // An empty text would show as "" in JSON form: the fixed text says more.
  if (err !== undefined && typeof err !== 'string' && !(err instanceof Error)) {
    try {
      const json = JSON.stringify(err);
      if (json !== undefined && json !== '{}') return json;
    } catch {
      // Not representable: fall through to the fixed text.
    }
  }
  return fallback;
}

export function runSlice(kit: Kit, feed: Feed): Pick<AppActions, 'sendMessage' | 'stopAgent' | 'handleEvent'> {
  const { set, get, t } = kit;

  // Shown in place of the answer when a message could not be sent. The back end never has it, so
  // it lasts until the conversation's state is read again.
  const notice = (id: string, err: unknown): void => {
    const text = sendFailureText(err, t('chat.sendFailed'));
    const message: Message = {
      id: kit.newId(),
      role: 'assistant',
      text,
      streaming: false,
      createdAt: kit.now(),
      blocks: [{ kind: 'error', content: text }],
    };
    kit.updateConversation(id, (c) => ({ ...c, messages: [...c.messages, message] }));
  };

  return {
    async sendMessage(text) {
      let id = get().activeConversationId;
      if (id === null || !kit.conversation(id)) {
        id = (await get().createConversation()) ?? null;
        if (id === null) return false;
      }
      const convId = id;
      // Without the stored history the answer would be shown with nothing before it.
      if (!(await feed.ensureLoaded(convId))) {
        notice(convId, new Error(t('chat.loadFailed')));
        return false;
      }
      const first = !(kit.conversation(convId)?.messages.some((m) => m.role === 'user') ?? false);
      let runId: string;
      try {
        const answer = await kit.timed<unknown>('SendMessage', [text, convId], limits.send);
        if (typeof answer !== 'string' || answer === '') throw new Error('SendMessage: no message id');
        runId = answer;
      } catch (err) {
        notice(convId, err);
        return false;
      }
      // The run counts from the answer on, unless its end has already come in.
      const ended = kit.conversation(convId)?.messages.some((m) => m.id === runId && m.streaming !== true) ?? false;
      if (!ended) set((s) => ({ runs: { ...s.runs, [convId]: runId } }));
      if (first) {
        const title = titleFromMessage(text);
        kit.updateConversation(convId, (c) => ({ ...c, title }));
        await kit.tryCall('RenameConversation', [convId, title]);
      }
      return true;
    },

    async stopAgent() {
      const id = get().activeConversationId;
      if (id === null) return;
      await kit.tryCall('StopAgent', [id]);
      // The back end refuses whatever waited; the dialogs go with it.
      set((s) => ({ confirms: without(s.confirms, id), asks: without(s.asks, id) }));
    },

    handleEvent(name, payload) {
      feed.handleEvent(name, payload);
    },
  };
}
