// Hands the back end's events to the store at most once per frame, in arrival order. A fast model
// sends hundreds of tokens a second; applied one by one, each would re-render the page, while the
// screen changes only once per frame anyway.

export type Apply = (name: string, payload: unknown) => void;

export interface EventPump {
  push(name: string, payload: unknown): void;
  flush(): void; // applies everything queued now
}

// `schedule` runs its callback once, soon (next frame); the pump asks again after each flush.
export function createEventPump(apply: Apply, schedule: (run: () => void) => void): EventPump {
  let queue: [string, unknown][] = [];
  let pending = false;
  const flush = (): void => {
    pending = false;
    const batch = queue;
    queue = [];
    for (const [name, payload] of batch) apply(name, payload);
  };
  return {
    push(name, payload) {
      queue.push([name, payload]);
      if (pending) return;
      pending = true;
      schedule(flush);
    },
    flush,
  };
}

// The next frame, or 50 ms later when no frame comes (a hidden window draws no frames, and events
// must still be applied).
export function nextFrame(run: () => void): void {
  let ran = false;
  const once = (): void => {
    if (ran) return;
    ran = true;
    run();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  setTimeout(once, 50);
}
