// Loads the heavy renderers on first use, each once, and lets components wait for them. Until a
// module is there the components show the plain source.
import { useEffect, useState } from 'react';

type Loader<T> = () => Promise<T>;

function once<T>(load: Loader<T>): { get: () => T | null; load: () => Promise<T> } {
  let value: T | null = null;
  let pending: Promise<T> | null = null;
  return {
    get: () => value,
    load: () => {
      pending ??= load().then(
        (loaded) => (value = loaded),
        (error: unknown) => {
          pending = null; // a failed chunk fetch may succeed later
          throw error;
        },
      );
      return pending;
    },
  };
}

export const highlighter = once(() => import('./highlight'));
export const tex = once(() => import('./tex'));
export const diagrams = once(() => import('./diagram'));

// The module, or null while it loads (or when it could not be loaded).
export function useLazy<T>(module: { get: () => T | null; load: () => Promise<T> }, wanted = true): T | null {
  const [value, setValue] = useState<T | null>(module.get);
  useEffect(() => {
    if (!wanted || value) return;
    let live = true;
    module.load().then(
      (loaded) => {
        if (live) setValue(() => loaded);
      },
      () => undefined, // the plain source stays
    );
    return () => {
      live = false;
    };
  }, [module, wanted, value]);
  return value;
}

// While `settling`, the value once it has stayed the same for `delay` ms (null before that);
// the value itself otherwise.
export function useSettled<T>(value: T, delay: number, settling: boolean): T | null {
  const [settled, setSettled] = useState<{ value: T } | null>(null);
  useEffect(() => {
    if (!settling) return;
    const timer = setTimeout(() => setSettled({ value }), delay);
    return () => clearTimeout(timer);
  }, [value, delay, settling]);
  if (!settling) return value;
  return settled ? settled.value : null;
}
