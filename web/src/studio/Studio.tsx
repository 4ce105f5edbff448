// The studio page: the current document and its saved mark, opening, saving
// as and the recent list; the imported media and the workspace's media files,
// both dragged onto the timeline with the page's own pointer drag; the
// preview, the clip inspector and the export panel; the timeline with its
// tools (play, split, delete, undo, redo, text, subtitles and sound, zoom)
// and keys (Ctrl+S, Ctrl+Z, Ctrl+Shift+Z or Ctrl+Y, Delete); below it the
// generation panel ("素材生成" and the task list), whose results drag onto
// the timeline the same way.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { fmt, T } from "../text/texts";
import { fileName, newId } from "./document";
import { ExportPanel } from "./export/ExportPanel";
import { StudioGenerate } from "./generate/StudioGenerate";
import { Inspector } from "./inspector/Inspector";
import { SubtitleTools } from "./tools/SubtitleTools";
import { StudioPreview } from "./StudioPreview";
import { laneAt, SNAP_PX, TimelineView } from "./Timeline";
import {
  addMedia, dismissFailure, edit, forgetRecent, importMedia, openDialog, openProject, redo, refreshAssets, saveAs,
  saveNow, showStudio, TEXT_SECONDS, undo, useStudio, type DraggedMedia, type StudioState,
} from "./session";
import {
  addClip, addTrack, clipEnd, findClip, placeFor, removeClip, snapShift, splitClip, timelineEnd,
} from "./timeline";
import { typingIn } from "../undo";
import "./studio.css";

const MIN_PPS = 10;
const MAX_PPS = 200;

interface PanelDrag {
  media: DraggedMedia;
  x: number;
  y: number;
}

function DocumentBar({ s }: { s: StudioState }) {
  const [recentOpen, setRecentOpen] = useState(false);
  return (
    <div className="vx-st-bar">
      <span className="vx-st-doc" data-field="document" title={s.project ?? undefined}>
        {s.project ? fileName(s.project) : T.studioSession}
      </span>
      {s.project && (
        <span className={s.dirty ? "vx-st-mark vx-error" : "vx-st-mark vx-ok"} data-field="saved" data-saved={String(!s.dirty)}>
          {s.dirty ? T.studioUnsaved : T.studioSaved}
        </span>
      )}
      <span className="vx-st-spacer" />
      <button type="button" data-action="open-project" onClick={() => void openDialog()}>{T.studioOpen}</button>
      <button type="button" data-action="save-as" onClick={() => void saveAs()}>{T.studioSaveAs}</button>
      <div className="vx-st-recent">
        <button type="button" data-action="recent" aria-expanded={recentOpen} onClick={() => setRecentOpen(!recentOpen)}>
          {T.studioRecent} <span className="vx-st-count" data-field="recent-count">{s.recent.length}</span>
        </button>
        {recentOpen && (
          <div className="vx-st-recent-list" data-field="recent">
            {s.recent.length === 0 && <p className="vx-note" data-field="recent-empty">{T.studioRecentEmpty}</p>}
            {s.recent.map((r) => (
              <div key={r.path} className="vx-st-recent-row" data-path={r.path}>
                <button type="button" className="vx-st-recent-open" data-action="load-recent"
                  onClick={() => {
                    setRecentOpen(false);
                    void openProject(r.path);
                  }}>
                  <span className="vx-st-recent-name">{r.name}</span>
                  <span className="vx-st-recent-path vx-path">{r.path}</span>
                </button>
                <button type="button" data-action="forget" title={T.studioForgetTitle} aria-label={T.studioForgetTitle}
                  onClick={() => void forgetRecent(r.path)}>
                  {T.studioForget}
                </button>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function MediaPanels({ s, grab }: { s: StudioState; grab(e: ReactPointerEvent, m: DraggedMedia): void }) {
  const seconds = (d: number) => fmt(T.studioSeconds, d.toFixed(1));
  return (
    <>
      <section className="vx-st-panel vx-st-col" data-field="media">
        <div className="vx-st-panel-head">
          <h2>{T.studioMedia}</h2>
          <button type="button" data-action="import" onClick={() => void importMedia()}>{T.studioImport}</button>
        </div>
        {s.media.length === 0 && <p className="vx-note">{T.studioMediaEmpty}</p>}
        <ul className="vx-st-items vx-st-col-rest">
          {s.media.map((m) => (
            <li key={m.path} data-media={m.name} data-kind={m.kind} onPointerDown={(e) => grab(e, m)}>
              <span className="vx-st-item-name">{m.name}</span>
              <span className="vx-note" data-field="duration">{seconds(m.duration)}</span>
              {m.width > 0 && <span className="vx-note">{m.width}×{m.height}</span>}
              <button type="button" data-action="add" onPointerDown={(e) => e.stopPropagation()}
                onClick={() => void addMedia(m)}>
                {T.studioAddToTimeline}
              </button>
            </li>
          ))}
        </ul>
      </section>
      <section className="vx-st-panel vx-st-col" data-field="assets">
        <div className="vx-st-panel-head">
          <h2>{T.studioAssets}</h2>
          <button type="button" data-action="refresh-assets" onClick={() => void refreshAssets()}>{T.studioRefresh}</button>
        </div>
        {s.assets !== null && s.assets.length === 0 && <p className="vx-note">{T.studioAssetsEmpty}</p>}
        <ul className="vx-st-items vx-st-col-rest">
          {(s.assets ?? []).map((a) => (
            <li key={a.path} data-asset={a.name} data-kind={a.file_type}
              onPointerDown={(e) => grab(e, { path: a.path, name: a.name, kind: a.file_type })}>
              <span className="vx-st-item-name">{a.name}</span>
              <span className="vx-note">{a.file_type}</span>
            </li>
          ))}
        </ul>
      </section>
    </>
  );
}

export function Studio() {
  const s = useStudio();
  const [playhead, setPlayhead] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [pps, setPps] = useState(40);
  const [selected, setSelected] = useState<string | null>(null);
  const [panelDrag, setPanelDrag] = useState<PanelDrag | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const live = useRef({ s, playhead, selected, pps });
  live.current = { s, playhead, selected, pps };

  useEffect(() => {
    void showStudio();
  }, []);

  // Playback moves the playhead by the clock until the timeline's end.
  useEffect(() => {
    if (!playing) return;
    let last = performance.now();
    let frame = requestAnimationFrame(function step(now) {
      const end = timelineEnd(live.current.s.timeline);
      const next = live.current.playhead + (now - last) / 1000;
      last = now;
      if (next >= end) {
        setPlayhead(end);
        setPlaying(false);
        return;
      }
      setPlayhead(next);
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  const split = () => {
    const { selected: id, playhead: at } = live.current;
    if (id) edit((t) => splitClip(t, id, at), T.studioEditSplit);
  };
  const remove = () => {
    const id = live.current.selected;
    if (!id) return;
    edit((t) => removeClip(t, id), T.studioEditDelete);
    setSelected(null);
  };
  const addText = () => {
    const t = live.current.s.timeline;
    const place = placeFor(t, "text");
    if (!place) return;
    const clip = {
      id: newId("clip"), label: T.studioNewText, kind: "text", text: T.studioNewText,
      start: live.current.playhead, duration: TEXT_SECONDS,
    };
    edit((cur) => addClip(cur, place.trackId, clip), T.studioEditAdd);
    setSelected(clip.id);
  };

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const typing = typingIn(e);
      const ctrl = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      if (ctrl && k === "s") {
        e.preventDefault();
        void saveNow();
      } else if (typing) {
        return;
      } else if (ctrl && (k === "y" || (k === "z" && e.shiftKey))) {
        e.preventDefault();
        redo();
      } else if (ctrl && k === "z") {
        e.preventDefault();
        undo();
      } else if (e.key === "Delete" || e.key === "Backspace") {
        remove();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  // A file dragged from a panel lands on the lane under the pointer, at the
  // pointer's time, snapped to clip edges.
  useEffect(() => {
    if (!panelDrag) return;
    const move = (e: PointerEvent) => {
      setPanelDrag((d) => d && { ...d, x: e.clientX, y: e.clientY });
      setDropTarget(laneAt(e.clientX, e.clientY)?.dataset.lane ?? null);
    };
    const up = (e: PointerEvent) => {
      const media = panelDrag.media;
      setPanelDrag(null);
      setDropTarget(null);
      const lane = laneAt(e.clientX, e.clientY);
      if (!lane) return;
      const { s: cur, pps: p, playhead: ph } = live.current;
      const at = Math.max(0, (e.clientX - lane.getBoundingClientRect().left) / p);
      const start = at + snapShift(cur.timeline, "", [at], SNAP_PX / p, [0, ph]);
      void addMedia(media, lane.dataset.lane, start);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    // One drag, from press to release.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [panelDrag?.media]);

  const grab = (e: ReactPointerEvent, media: DraggedMedia) => {
    if (e.button !== 0) return;
    e.preventDefault();
    setPanelDrag({ media, x: e.clientX, y: e.clientY });
  };

  const sel = selected ? findClip(s.timeline, selected) : null;
  return (
    <section className="vx-page vx-studio" data-page="studio" data-ready={s.ready ? "" : undefined}
      onClickCapture={(e) => {
        // On the click, not the press: the line going moves what lies below
        // it, and a press followed by that move would miss its button.
        if (!(e.target instanceof Element && e.target.closest("[data-field=status]"))) dismissFailure();
      }}>
      <DocumentBar s={s} />
      {s.status && (
        <p className={s.status.ok ? "vx-status vx-ok" : "vx-status vx-error"} data-field="status">{s.status.text}</p>
      )}
      <div className="vx-st-top">
        <MediaPanels s={s} grab={grab} />
        <StudioPreview timeline={s.timeline} playhead={playhead} playing={playing} />
        <Inspector timeline={s.timeline} selected={selected} />
        <ExportPanel timeline={s.timeline} />
      </div>
      <div className="vx-st-tools">
        <button type="button" data-action="play" onClick={() => setPlaying(!playing)}>
          {playing ? T.studioPause : T.studioPlay}
        </button>
        <span className="vx-st-time" data-field="time">{playhead.toFixed(2)}s</span>
        <button type="button" data-action="split" disabled={!sel || playhead <= (sel.clip.start ?? 0) || playhead >= clipEnd(sel.clip)}
          onClick={split}>{T.studioSplit}</button>
        <button type="button" data-action="delete" disabled={!sel} onClick={remove}>{T.studioDelete}</button>
        <button type="button" data-action="undo" disabled={s.versions.length === 0} onClick={undo}>{T.studioUndo}</button>
        <button type="button" data-action="redo" disabled={s.redo.length === 0} onClick={redo}>{T.studioRedo}</button>
        <button type="button" data-action="add-text" onClick={addText}>{T.studioAddText}</button>
        <SubtitleTools timeline={s.timeline} selected={selected} />
        <button type="button" data-action="add-track"
          onClick={() => edit((t) => addTrack(t, fmt(T.studioNewTrack, t.tracks.length + 1)), T.studioEditTrack)}>
          {T.studioAddTrack}
        </button>
        <label className="vx-st-zoom">
          {T.studioZoom}
          <input type="range" data-field="zoom" min={MIN_PPS} max={MAX_PPS} value={pps}
            onChange={(e) => setPps(Number(e.target.value))} />
        </label>
      </div>
      <TimelineView timeline={s.timeline} pps={pps} playhead={playhead} setPlayhead={setPlayhead}
        selected={selected} select={setSelected} dropTarget={dropTarget} />
      <StudioGenerate grab={grab} />
      {panelDrag && (
        <div className="vx-st-ghost" data-field="drag-ghost" style={{ left: panelDrag.x + 8, top: panelDrag.y + 8 }}>
          {panelDrag.media.name}
        </div>
      )}
    </section>
  );
}
