// A value kept outside React for the whole page load (a module's state):
// `get` reads it, `set` replaces it and tells every component that reads it
// through `use`, which renders again. `onSubscribe` runs each time a component
// starts reading it, before it does (a store that listens to events starts
// listening there).
import { useSyncExternalStore } from "react";

export interface Store<S> {
  get(): S;
  set(next: S): void;
  use(): S;
}

export function store<S>(initial: S, onSubscribe?: () => void): Store<S> {
  let value = initial;
  const listeners = new Set<() => void>();
  const get = () => value;
  const subscribe = (l: () => void) => {
    onSubscribe?.();
    listeners.add(l);
    return () => void listeners.delete(l);
  };
  return {
    get,
    set(next) {
      value = next;
      for (const l of listeners) l();
    },
    use: () => useSyncExternalStore(subscribe, get),
  };
}
