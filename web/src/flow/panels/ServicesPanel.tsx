// The "服务" tab: the workers the program started and still owns, the
// processes holding GPU memory, and each built-in worker program with where
// it is looked for and whether it is there, read every two seconds while shown. "全部停止"
// stops every worker; a listed process, or one typed by its pid, can be
// ended. Both ask first; the list is read again after each of them.
import { useEffect, useState } from "react";
import { failureText, invoke } from "../../bridge/invoke";
import type { Status } from "../useFlowDocument";
import { T, fmt } from "../../text/texts";
import { useLoaded } from "./useLoaded";

export const SERVICES_POLL_MS = 2000;

export function ServicesPanel() {
  const list = useLoaded(() => invoke("flow_list_services"), []);
  const [status, setStatus] = useState<Status>(null);
  const [typed, setTyped] = useState("");
  const { reload } = list;
  useEffect(() => {
    const t = setInterval(reload, SERVICES_POLL_MS);
    return () => clearInterval(t);
  }, [reload]);

  const act = (call: () => Promise<string>) => {
    setStatus(null);
    call().then((text) => setStatus({ ok: true, text }), (e) => setStatus({ ok: false, text: failureText(e) }))
      .finally(reload);
  };
  const stopAll = () => {
    if (window.confirm(T.servicesStopAllConfirm)) act(async () => fmt(T.servicesStopped, await invoke("flow_stop_all_services")));
  };
  const kill = (pid: number) => {
    if (window.confirm(fmt(T.servicesKillConfirm, pid))) act(() => invoke("flow_kill_process", { pid }));
  };
  const typedPid = /^\d+$/.test(typed.trim()) ? Number(typed.trim()) : null;
  const s = list.value;
  return (
    <div data-dock-panel="services">
      <div className="vx-dock-bar">
        <button type="button" data-action="services-stop-all" onClick={stopAll}>{T.servicesStopAll}</button>
        <button type="button" data-action="services-refresh" onClick={reload}>{T.dockRefresh}</button>
      </div>
      {status && <p className={`vx-status ${status.ok ? "vx-ok" : "vx-error"}`} data-field="services-status">{status.text}</p>}
      {list.error && <p className="vx-status vx-error">{list.error}</p>}
      <h4>{T.servicesLive}</h4>
      {s?.live.length === 0 && <p className="vx-note" data-field="services-none">{T.servicesNone}</p>}
      <ul className="vx-dock-list">
        {s?.live.map((w) => (
          <li key={w.worker} data-service={w.worker} title={w.cmd}>
            <div className="vx-dock-row">
              <strong>{w.worker}</strong>
              {w.gpu && <span className="vx-note">{T.servicesGpuMark}</span>}
              <span className="vx-note">{w.pid === null ? T.servicesNoPid : fmt(T.servicesPid, w.pid)}</span>
              {w.pid !== null && (
                <button type="button" data-action="service-kill" onClick={() => kill(w.pid!)}>{T.servicesKill}</button>
              )}
            </div>
            {w.execution_id && <div className="vx-note">{w.execution_id}</div>}
          </li>
        ))}
      </ul>
      <h4>{T.servicesGpu}</h4>
      {s?.gpu_procs.length === 0 && <p className="vx-note">{T.servicesGpuNone}</p>}
      <ul className="vx-dock-list">
        {s?.gpu_procs.map((p) => (
          <li key={p.pid} data-gpu-pid={p.pid}>
            <div className="vx-dock-row">
              <strong>{p.name}</strong>
              <span className="vx-note">{fmt(T.servicesPid, p.pid)} · {fmt(T.servicesMib, p.used_mib)}</span>
              <button type="button" data-action="gpu-kill" onClick={() => kill(p.pid)}>{T.servicesKill}</button>
            </div>
          </li>
        ))}
      </ul>
      <h4>{T.servicesWorkers}</h4>
      <ul className="vx-dock-list">
        {s?.workers.map((w) => (
          <li key={w.worker} data-worker-program={w.worker} data-found={String(w.found)}>
            <div className="vx-dock-row">
              <strong>{w.worker}</strong>
              <span className={w.found ? "vx-note" : "vx-warning"} data-field="worker-found">
                {w.found ? T.servicesWorkerFound : T.servicesWorkerMissing}
              </span>
            </div>
            <div className="vx-note vx-path" data-field="worker-program">{w.program}</div>
          </li>
        ))}
      </ul>
      <div className="vx-dock-bar">
        <input className="vx-input" data-field="kill-pid" inputMode="numeric" placeholder="PID" value={typed}
          onChange={(e) => setTyped(e.target.value)} />
        <button type="button" data-action="kill-pid" disabled={typedPid === null} onClick={() => kill(typedPid!)}>
          {T.servicesKill}
        </button>
      </div>
    </div>
  );
}
