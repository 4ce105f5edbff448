// The VRAM budget tab: the graphics card, the automatic budget, the budget in
// force and the LTX-2 weights' size; a whole number of GB sets the budget,
// "改回自动" clears it. Refusals are the back end's texts.
import { useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import { T, fmt } from "../../text/texts";
import type { GpuInfo } from "../../bridge/panelRecords";
import { useLoaded } from "./useLoaded";

export function BudgetPanel() {
  const hw = useLoaded(() => invoke("flow_hardware"), []);
  const [shown, setShown] = useState<GpuInfo | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const info = shown ?? hw.value;

  const set = (gb: number | null) => {
    setError(null);
    invoke("flow_set_vram_budget", { gb }).then(setShown, (e) => setError(failureText(e)));
  };
  const submit = () => {
    const t = typed.trim();
    if (!/^\d+$/.test(t)) setError(T.budgetInvalid);
    else set(Number(t));
  };

  return (
    <div data-dock-panel="budget">
      {hw.error && <p className="vx-status vx-error">{hw.error}</p>}
      {info && (
        <>
          <p className="vx-line" data-field="budget-gpu">
            {info.name ? fmt(T.budgetGpu, info.name, info.usedMib, info.totalMib) : T.budgetNoGpu}
          </p>
          <p className="vx-line" data-field="budget-current" data-budget={info.budgetGb}
            data-override={info.overrideGb ?? ""}>
            {fmt(T.budgetCurrent, info.budgetGb)}{info.overrideGb !== null && T.budgetOverride}
          </p>
          <p className="vx-note" data-field="budget-auto">{fmt(T.budgetAuto, info.autoBudgetGb)}</p>
          {info.modelGb > 0 && <p className="vx-note">{fmt(T.budgetModel, info.modelGb.toFixed(1))}</p>}
        </>
      )}
      <div className="vx-dock-bar">
        <input className="vx-input" data-field="budget-gb" inputMode="numeric" placeholder={T.budgetInput}
          value={typed} onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && submit()} />
        <button type="button" data-action="budget-set" onClick={submit}>{T.budgetSet}</button>
        <button type="button" data-action="budget-auto" onClick={() => set(null)}>{T.budgetClear}</button>
      </div>
      {error && <p className="vx-status vx-error" data-field="budget-error">{error}</p>}
    </div>
  );
}
