// Subscription to one named back-end event for the life of a component:
// listens with the target {"kind":"Any"}, hands the handler the payload of
// each delivery, and unlistens when the component goes away or the event
// name changes, even if that happens before the listen call has answered.
import { useEffect, useRef } from "react";
import { bridge, type EventMessage } from "./bridge";
import { invoke } from "./invoke";

export type Unlisten = () => void;

// Imperative form, for code outside components. The returned function ends
// the subscription; calling it more than once does nothing.
export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  const b = bridge();
  if (!b) return () => {};
  let done = false;
  let eventId: number | undefined;
  const callbackId = b.transformCallback((m: EventMessage<T>) => {
    if (!done) handler(m.payload);
  }, false);
  const stop = (id: number) => {
    b.unregisterCallback(callbackId);
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
  invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId }).then(
    (id) => {
      eventId = id;
      if (done) stop(id);
    },
    () => b.unregisterCallback(callbackId),
  );
  return () => {
    if (done) return;
    done = true;
    if (eventId !== undefined) stop(eventId);
  };
}

export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listen<T>(event, (p) => latest.current(p)), [event]);
}
