// The toolbar switch of app mode: while on, inspector fields carry pin marks
// and the side panel lists the generators.
import { T } from "../../text/texts";

export function AppModeToggle({ on, set }: { on: boolean; set(on: boolean): void }) {
  return (
    <button type="button" data-action="app-mode" aria-pressed={on} onClick={() => set(!on)}>
      {on ? T.appModeOff : T.appModeOn}
    </button>
  );
}
