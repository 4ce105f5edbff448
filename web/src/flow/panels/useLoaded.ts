// A value the dock reads from the back end: read on mount, again whenever a
// key changes or reload() is called; a reply that arrives after a newer read
// started is dropped, and a failure keeps the last value with its text.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../bridge/invoke";

export function useLoaded<V>(load: () => Promise<V>, keys: readonly unknown[]) {
  const [value, setValue] = useState<V | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const latest = useRef(load);
  latest.current = load;
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    latest.current().then(
      (v) => {
        if (mine !== seq.current) return;
        setValue(v);
        setError(null);
      },
      (e) => mine === seq.current && setError(failureText(e)),
    );
  }, [...keys, tick]); // eslint-disable-line react-hooks/exhaustive-deps
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { value, error, reload };
}
