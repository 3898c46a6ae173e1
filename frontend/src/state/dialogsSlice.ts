// The dialogs of the active conversation's run: the confirmation of a call and the agent's
// question. Each answer names what it answers, so it reaches the right run wherever that is.
import { offeredGrants } from './events';
import { without, type Kit } from './kit';
import type { AppActions } from './store';
import type { Question } from './types';

export interface AskAnswer {
  text?: string;
  selected?: string[];
}

// With option selections: one entry per question, the typed text on the first one only.
export function buildAskAnswer(questions: Question[], typed: string, selections?: string[][]): { answers: AskAnswer[] } {
  if (!selections) return { answers: [typed === '' ? {} : { text: typed }] };
  return {
    answers: questions.map((_, i) => {
      const entry: AskAnswer = {};
      const selected = selections[i] ?? [];
      if (selected.length > 0) entry.selected = selected;
      if (i === 0 && typed !== '') entry.text = typed;
      return entry;
    }),
  };
}

export function dialogsSlice(kit: Kit): Pick<AppActions, 'answerQuestion' | 'skipQuestion' | 'confirm'> {
  const { set, get } = kit;
  const key = (): string => get().activeConversationId ?? '';

  // Takes the active conversation's question off the screen and sends the answer to it.
  const answer = async (json: string): Promise<void> => {
    const k = key();
    const ask = get().asks[k];
    if (!ask) return;
    set((s) => ({ asks: without(s.asks, k) }));
    await kit.tryCall('AskResponse', ask.id === '' ? [json] : [json, ask.id]);
  };

  return {
    async answerQuestion(typed, selections) {
      const ask = get().asks[key()];
      if (!ask) return;
      // The typed text joins the transcript as the back end records it.
      await answer(JSON.stringify(buildAskAnswer(ask.questions, typed, selections)));
    },

    async skipQuestion() {
      await answer(JSON.stringify({ skipped: true }));
    },

    async confirm(allow, grant = '') {
      const k = key();
      const request = get().confirms[k];
      if (!request) return;
      set((s) => ({ confirms: without(s.confirms, k) }));
      const sent = allow && grant !== '' && offeredGrants(request).includes(grant) ? grant : '';
      await kit.tryCall('ConfirmResponse', [allow, sent, request.id]);
    },
  };
}
