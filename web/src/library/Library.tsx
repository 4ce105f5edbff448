// The library page: the workspace folder one level at a time (folders first,
// then files newest first, as the back end lists them), filtered by the tab,
// with a breadcrumb of the sub-folder, importing files into its top level,
// deleting after a confirmation, and the preview of the selected file. The
// tab and sub-folder are kept in memory while the program runs, never stored.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureText, invoke, type WorkspaceEntry } from "../bridge/invoke";
import { fmt, T } from "../text/texts";
import { Preview, sizeText, timeText } from "./Preview";
import { importFilters, joinSub, shownOnTab, subParts, tabById, TABS } from "./tabs";
import "./library.css";

type Status = { ok: boolean; text: string } | null;

let place = { tab: TABS[0].id, sub: "" };

// Back to the first tab at the top level (tests start from there).
export function resetLibraryPlace() {
  place = { tab: TABS[0].id, sub: "" };
}

export function Library() {
  const [tab, setTab] = useState(place.tab);
  const [sub, setSub] = useState(place.sub);
  const [root, setRoot] = useState<string | null>(null);
  const [entries, setEntries] = useState<WorkspaceEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [status, setStatus] = useState<Status>(null);
  const [selected, setSelected] = useState<WorkspaceEntry | null>(null);
  const [fresh, setFresh] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);
  // Only the newest listing is shown when several are under way.
  const latest = useRef(0);

  // Lists `where` and marks the names in `highlight` until the next listing.
  const show = useCallback(async (where: string, highlight: readonly string[] = []) => {
    place.sub = where;
    setSub(where);
    const n = ++latest.current;
    try {
      const rows = await invoke("workspace_list", where ? { sub: where } : {});
      if (n !== latest.current) return;
      setEntries(rows);
      setListError(null);
      setFresh(new Set(highlight));
      setSelected((s) => (s && rows.find((r) => r.path === s.path)) || null);
    } catch (e) {
      if (n !== latest.current) return;
      setEntries(null);
      setListError(failureText(e));
      setSelected(null);
    }
  }, []);

  useEffect(() => {
    void show(place.sub);
    invoke("get_workspace_path").then(setRoot, () => setRoot(null));
  }, [show]);

  const chooseTab = (id: string) => {
    place.tab = id;
    setTab(id);
  };

  const importFiles = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await invoke("plugin:dialog|open", {
        options: { multiple: true, filters: importFilters(tabById(tab)) },
      });
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
      return;
    }
    const sources = chosen == null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (sources.length === 0) return;
    setBusy(true);
    try {
      const names = await invoke("workspace_import", { sources });
      setStatus({
        ok: true,
        text: names.length ? fmt(T.libraryImported, names.length, names.join("、")) : T.libraryImportedNone,
      });
      await show("", names);
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
      // Files copied before the failing one are in the folder now.
      await show("");
    } finally {
      setBusy(false);
    }
  };

  const remove = async (entry: WorkspaceEntry) => {
    const question = entry.kind === "dir" ? T.libraryDeleteFolderConfirm : T.libraryDeleteConfirm;
    if (!window.confirm(fmt(question, entry.name))) return;
    try {
      await invoke("workspace_delete", { path: entry.path });
      setStatus({ ok: true, text: fmt(T.libraryDeleted, entry.name) });
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
    }
    await show(sub);
  };

  const parts = subParts(sub);
  const current = tabById(tab);
  const rows = (entries ?? []).filter((e) => shownOnTab(e, current));
  const open = (entry: WorkspaceEntry) => {
    if (entry.kind === "dir") void show(joinSub([...parts, entry.name]));
    else setSelected(entry);
  };

  return (
    <section className="vx-page vx-library" data-page="library">
      <h1>{T.libraryTitle}</h1>
      <p className="vx-line" data-field="workspace">
        {T.libraryWorkspace}
        <span className="vx-path">{root ?? T.dataHomeUnknown}</span>
      </p>
      <div className="vx-lib-bar">
        <div className="vx-lib-tabs" role="tablist" aria-label={T.libraryTabs}>
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              data-tab={t.id}
              aria-selected={t.id === tab}
              onClick={() => chooseTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <button type="button" data-action="import" disabled={busy} onClick={() => void importFiles()}>
          {T.libraryImport}
        </button>
        <button type="button" data-action="refresh" onClick={() => void show(sub)}>
          {T.libraryRefresh}
        </button>
      </div>
      <nav className="vx-lib-crumbs" data-field="breadcrumb">
        {[T.libraryRoot, ...parts].map((label, i) =>
          i === parts.length ? (
            <span key={i} aria-current="location" data-crumb={i}>{label}</span>
          ) : (
            <span key={i}>
              <button type="button" className="vx-lib-link" data-crumb={i}
                onClick={() => void show(joinSub(parts.slice(0, i)))}>
                {label}
              </button>
              <span className="vx-lib-sep">/</span>
            </span>
          ),
        )}
        {parts.length > 0 && (
          <button type="button" data-action="up" onClick={() => void show(joinSub(parts.slice(0, -1)))}>
            {T.libraryUp}
          </button>
        )}
      </nav>
      {status && (
        <p className={status.ok ? "vx-status vx-ok" : "vx-status vx-error"} data-field="status">
          {status.text}
        </p>
      )}
      {listError && <p className="vx-status vx-error" data-field="list-error">{listError}</p>}
      <div className="vx-lib-body">
        <div className="vx-lib-list">
          {entries === null && !listError && <p className="vx-note">{T.libraryLoading}</p>}
          {entries !== null && rows.length === 0 && <p className="vx-note" data-field="empty">{T.libraryEmpty}</p>}
          {rows.length > 0 && (
            <table>
              <thead>
                <tr>
                  <th>{T.libraryColName}</th>
                  <th>{T.libraryColSize}</th>
                  <th>{T.libraryColModified}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map((e) => (
                  <tr
                    key={e.path}
                    data-name={e.name}
                    data-kind={e.kind}
                    data-type={e.file_type}
                    data-new={fresh.has(e.name) ? "" : undefined}
                    aria-selected={selected?.path === e.path}
                  >
                    <td>
                      <button type="button" className="vx-lib-link" data-action="open" onClick={() => open(e)}>
                        {e.kind === "dir" ? `${e.name}/` : e.name}
                      </button>
                    </td>
                    <td>{e.kind === "dir" ? fmt(T.libraryItems, e.count) : sizeText(e.size)}</td>
                    <td>{timeText(e.modified)}</td>
                    <td>
                      <button type="button" data-action="delete" onClick={() => void remove(e)}>
                        {T.libraryDelete}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
        <Preview entry={selected} />
      </div>
    </section>
  );
}
