// The clip inspector: the selected clip's fields grouped by what applies to
// its kind and track, each control held to its offered range or value set,
// the source replaced and a LUT chosen through the open dialog. Every change
// is one edit of the timeline (undoable).
import { useState } from "react";
import { invoke } from "../../bridge/invoke";
import { CHOICE_NAMES, T } from "../../text/texts";
import { fileName, type Timeline } from "../document";
import { type TimelineClip } from "../../bridge/records";
import { edit, MEDIA_FILTERS } from "../session";
import { findClip, mainTrack } from "../timeline";
import { clampToField, groups, readPath, writePath, type Field, type Group } from "./fields";

const GROUPS = groups();

export function replaceClip(t: Timeline, id: string, change: (c: TimelineClip) => TimelineClip): Timeline {
  const found = findClip(t, id);
  if (!found || found.track.locked) return t;
  return {
    ...t,
    tracks: t.tracks.map((tr) => (tr !== found.track ? tr : { ...tr, clips: tr.clips.map((c) => (c.id === id ? change(c) : c)) })),
  };
}

// The file chosen in the open dialog, or null; a failing picker counts as a cancel.
async function pickOne(title: string, name: string, extensions: string[]): Promise<string | null> {
  try {
    const chosen = await invoke("plugin:dialog|open", { options: { title, multiple: false, filters: [{ name, extensions }] } });
    return (Array.isArray(chosen) ? chosen[0] : chosen) ?? null;
  } catch {
    return null;
  }
}

const PICTURE_EXT = ["mp4", "mov", "mkv", "avi", "webm", "m4v", ...MEDIA_FILTERS[2].extensions];

function applies(g: Group, clip: TimelineClip, overlay: boolean): boolean {
  return g.kinds.includes(clip.kind ?? "video") && (!g.overlay || overlay);
}

function Control({ f, clip, set }: { f: Field; clip: TimelineClip; set(f: Field, v: unknown): void }) {
  const value = readPath(clip, f.path);
  const name = f.path.join(".");
  switch (f.type) {
    case "range": {
      const v = typeof value === "number" ? value : f.def;
      return (
        <label className="vx-st-insp-field">
          <span>{f.label}</span>
          <input type="range" data-field={name} min={f.min} max={f.max} step={f.step} value={v}
            onChange={(e) => set(f, clampToField(f, Number(e.target.value)))} />
          <output>{v}</output>
        </label>
      );
    }
    case "choice": {
      const shown = typeof value === "string" ? value : f.unset ?? "";
      return (
        <label className="vx-st-insp-field">
          <span>{f.label}</span>
          <select data-field={name} value={shown} onChange={(e) => set(f, e.target.value || undefined)}>
            {(f.none || shown === "") && <option value="">{T.studioInspNone}</option>}
            {f.options.map((o) => <option key={o} value={o}>{CHOICE_NAMES[o] ?? o}</option>)}
          </select>
        </label>
      );
    }
    case "color":
      if (f.when && !f.when(clip)) return null;
      return (
        <label className="vx-st-insp-field">
          <span>{f.label}</span>
          <input type="color" data-field={name} value={typeof value === "string" ? value : f.def}
            onChange={(e) => set(f, e.target.value.toUpperCase())} />
        </label>
      );
    case "toggle":
      return (
        <label className="vx-st-insp-field">
          <input type="checkbox" data-field={name} checked={value === true} onChange={(e) => set(f, e.target.checked)} />
          <span>{f.label}</span>
        </label>
      );
    case "text":
      return (
        <label className="vx-st-insp-field">
          <span>{f.label}</span>
          <textarea data-field={name} value={typeof value === "string" ? value : ""} onChange={(e) => set(f, e.target.value)} />
        </label>
      );
  }
}

export function Inspector({ timeline, selected }: { timeline: Timeline; selected: string | null }) {
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const found = selected ? findClip(timeline, selected) : null;
  if (!found) {
    return (
      <section className="vx-st-inspector" data-field="inspector">
        <h2>{T.studioInspector}</h2>
        <p className="vx-note">{T.studioInspectorEmpty}</p>
      </section>
    );
  }
  const { clip, track } = found;
  const overlay = track.kind !== "audio" && track.kind !== "text" && track !== mainTrack(timeline);
  const change = (c: (clip: TimelineClip) => TimelineClip) => edit((t) => replaceClip(t, clip.id, c), T.studioInspEdit);
  const set = (f: Field, v: unknown) =>
    change((c) => {
      if (f.type === "choice" && f.drops && v === undefined) return writePath(c, [f.path[0]], undefined);
      return writePath(c, f.path, v, f.type === "choice" ? f.seed : undefined);
    });

  const replace = async () => {
    const path = await pickOne(T.studioInspReplaceTitle, T.studioInspReplaceFilter, PICTURE_EXT);
    if (!path) return;
    const ext = path.split(".").pop()?.toLowerCase() ?? "";
    const kind = MEDIA_FILTERS[2].extensions.includes(ext) ? "image" : "video";
    change((c) => ({ ...c, videoPath: path, label: fileName(path), kind }));
  };
  const chooseLut = async () => {
    const path = await pickOne(T.studioInspLutTitle, T.studioInspLutFilter, ["cube"]);
    if (path) change((c) => writePath(c, ["tone", "lut"], path));
  };

  const picture = clip.kind === "video" || clip.kind === "image";
  return (
    <section className="vx-st-inspector" data-field="inspector" data-clip-id={clip.id}>
      <h2>{T.studioInspector}</h2>
      <p className="vx-st-item-name">{clip.label}</p>
      {track.locked && <p className="vx-note">{T.studioInspectorLocked}</p>}
      {picture && (
        <div className="vx-st-insp-actions">
          <button type="button" data-action="replace-source" onClick={() => void replace()}>{T.studioInspReplace}</button>
          <button type="button" data-action="choose-lut" onClick={() => void chooseLut()}>{T.studioInspLut}</button>
          {typeof readPath(clip, ["tone", "lut"]) === "string" && (
            <>
              <span className="vx-path" data-field="lut">{fileName(String(readPath(clip, ["tone", "lut"])))}</span>
              <button type="button" data-action="clear-lut" onClick={() => change((c) => writePath(c, ["tone", "lut"], undefined))}>
                {T.studioInspLutClear}
              </button>
            </>
          )}
        </div>
      )}
      {GROUPS.filter((g) => applies(g, clip, overlay)).map((g) => (
        <details key={g.id} data-group={g.id} open={open[g.id] ?? false}
          onToggle={(e) => {
            const now = (e.target as HTMLDetailsElement).open;
            if (now !== (open[g.id] ?? false)) setOpen({ ...open, [g.id]: now });
          }}>
          <summary>{g.label}</summary>
          <fieldset disabled={track.locked}>
            {g.fields.map((f) => <Control key={f.path.join(".")} f={f} clip={clip} set={set} />)}
          </fieldset>
        </details>
      ))}
    </section>
  );
}
