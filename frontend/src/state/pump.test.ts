import { describe, expect, it } from 'vitest';
import { createEventPump } from './pump';

describe('createEventPump', () => {
  it('applies queued events once per scheduled run, in order, and schedules again after a run', () => {
    const applied: string[] = [];
    const runs: (() => void)[] = [];
    const pump = createEventPump((name, payload) => applied.push(`${name}:${String(payload)}`), (run) => runs.push(run));

    pump.push('chat:token', 'a');
    pump.push('chat:token', 'b');
    pump.push('chat:done', '');
    expect(runs).toHaveLength(1);
    expect(applied).toEqual([]);
    runs[0]!();
    expect(applied).toEqual(['chat:token:a', 'chat:token:b', 'chat:done:']);

    pump.push('chat:token', 'c');
    expect(runs).toHaveLength(2);
    runs[1]!();
    expect(applied.at(-1)).toBe('chat:token:c');
  });

  it('keeps events pushed while a batch is being applied for the next run', () => {
    const applied: string[] = [];
    const runs: (() => void)[] = [];
    const pump = createEventPump((name) => {
      applied.push(name);
      if (name === 'first') pump.push('during', null);
    }, (run) => runs.push(run));
    pump.push('first', null);
    runs[0]!();
    expect(applied).toEqual(['first']);
    expect(runs).toHaveLength(2);
    runs[1]!();
    expect(applied).toEqual(['first', 'during']);
  });
});
