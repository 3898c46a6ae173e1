// The page's reducer against the cases the back end's transcript builder is tested with
// (tests/engine/transcript/cases.json): a page that followed the events and one that loaded the
// stored transcript show the same records.
import { describe, expect, it } from 'vitest';
import cases from '../../../tests/engine/transcript/cases.json';
import { applyToMessage, type MessageEventName } from './events';
import type { Message } from './types';

interface Case {
  name: string;
  events: [string, Record<string, unknown>, number][];
  want: Message;
}

const fixture = cases as unknown as { start: Message; cases: Case[] };

describe('the page builds the records the back end stores', () => {
  it.each(fixture.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    let msg: Message = structuredClone(fixture.start);
    for (const [name, payload, at] of c.events) {
      msg = applyToMessage(msg, name as MessageEventName, { ...payload, at }, { now: at, t: (k: string) => k });
    }
    expect(msg).toEqual(c.want);
  });
});
