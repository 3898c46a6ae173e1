import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSaver } from './saver';
import type { Message } from './types';

const msg = (text: string): Message => ({ id: text, role: 'user', text, createdAt: 1 });

// A save function whose calls stay pending until the test settles them.
function controlledSave() {
  const calls: { id: string; texts: string[]; resolve: () => void; reject: (e: Error) => void }[] = [];
  const save = vi.fn(
    (id: string, messages: Message[]) =>
      new Promise<void>((resolve, reject) => {
        calls.push({ id, texts: messages.map((m) => m.text), resolve, reject });
      }),
  );
  return { save, calls };
}

describe('saver', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('debounces: ten changes within 400 ms give one save of the last list', async () => {
    const { save, calls } = controlledSave();
    const saver = createSaver(save);
    for (let i = 0; i < 10; i++) {
      if (i > 0) await vi.advanceTimersByTimeAsync(39);
      saver.schedule('c1', [msg(`v${i}`)]);
    }
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(399);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.texts)).toEqual([['v9']]);
  });

  it('never overlaps: changes during a save give exactly one more save, with the newest list', async () => {
    const { save, calls } = controlledSave();
    const saver = createSaver(save);
    saver.schedule('c1', [msg('a')]);
    await vi.advanceTimersByTimeAsync(400);
    expect(calls).toHaveLength(1);

    saver.schedule('c1', [msg('b')]);
    await vi.advanceTimersByTimeAsync(400);
    saver.schedule('c1', [msg('c')]);
    await vi.advanceTimersByTimeAsync(400);
    expect(calls).toHaveLength(1); // still waiting behind the first

    calls[0]?.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.texts)).toEqual([['a'], ['c']]);
    calls[1]?.resolve();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
  });

  it('keeps conversations apart and never saves an empty list', async () => {
    const { save, calls } = controlledSave();
    const saver = createSaver(save);
    saver.schedule('c1', [msg('one')]);
    saver.schedule('c2', [msg('two')]);
    saver.schedule('c3', []);
    await vi.advanceTimersByTimeAsync(400);
    expect(calls.map((c) => [c.id, c.texts])).toEqual([
      ['c1', ['one']],
      ['c2', ['two']],
    ]);
  });

  it('logs a failed save and goes on with the next one', async () => {
    const { save, calls } = controlledSave();
    const log = vi.fn();
    const saver = createSaver(save, { log });
    saver.schedule('c1', [msg('a')]);
    await vi.advanceTimersByTimeAsync(400);
    saver.schedule('c1', [msg('b')]);
    await vi.advanceTimersByTimeAsync(400);
    calls[0]?.reject(new Error('disk full'));
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toHaveBeenCalledTimes(1);
    expect(calls.map((c) => c.texts)).toEqual([['a'], ['b']]);
  });

  it('flush saves at once and drops the scheduled save', async () => {
    const { save, calls } = controlledSave();
    const saver = createSaver(save);
    saver.schedule('c1', [msg('old')]);
    const flushed = saver.flush('c1', [msg('now')]);
    expect(calls.map((c) => c.texts)).toEqual([['now']]);
    calls[0]?.resolve();
    await flushed;
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(1);
  });
});
