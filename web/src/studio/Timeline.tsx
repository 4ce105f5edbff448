// The timeline: a ruler that places the playhead, one row per track with its
// mute and lock switches, clips that move (also onto another track that
// takes them) and trim by dragging their edges, snapping to the edges of
// other clips and to the playhead, and the waveform under sound clips.
// While a drag runs the rows show the edit it would make; the edit itself
// is committed once, when the pointer is let go.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { fmt, T } from "../text/texts";
import type { Timeline as TimelineState, Track } from "./document";
import type { TimelineClip } from "../bridge/records";
import { hasWaveform, peaksOf } from "./media";
import { edit, sourceLength } from "./session";
import {
  accepts, clipEnd, clipStart, findClip, moveClip, setTrack, snapShift, timelineEnd, trimClip,
} from "./timeline";

export const HEAD_PX = 132;
export const SNAP_PX = 8;
// A pointer that travels less than this is a click, not a drag.
const DRAG_PX = 3;
const WAVE_DELAY_MS = 250;
const WAVE_MAX_PX = 4096;

type Mode = "move" | "start" | "end";

interface Drag {
  id: string;
  mode: Mode;
  x0: number;
  dx: number;
  overTrack: string | null;
}

export function laneAt(x: number, y: number): HTMLElement | null {
  return (document.elementFromPoint(x, y)?.closest("[data-lane]") as HTMLElement | null) ?? null;
}

function dragged(t: TimelineState, d: Drag, pps: number, playhead: number): TimelineState {
  const found = findClip(t, d.id);
  if (!found) return t;
  const { clip, track } = found;
  const delta = d.dx / pps;
  const tolerance = SNAP_PX / pps;
  const extra = [0, playhead];
  if (d.mode === "move") {
    const s = Math.max(0, clipStart(clip) + delta);
    const shift = snapShift(t, clip.id, [s, s + clip.duration], tolerance, extra);
    // Over a track that does not take the clip it moves along its own.
    const over = t.tracks.find((tr) => tr.id === d.overTrack);
    const to = over && (over.id === track.id || accepts(over, clip.kind)) ? over.id : track.id;
    return moveClip(t, clip.id, to, s + shift);
  }
  const edge = (d.mode === "start" ? clipStart(clip) : clipEnd(clip)) + delta;
  const path = clip.kind === "audio" ? clip.audioPath : clip.videoPath;
  return trimClip(t, clip.id, d.mode, edge + snapShift(t, clip.id, [edge], tolerance, extra), sourceLength(path));
}

function Waveform({ clip, pps }: { clip: TimelineClip; pps: number }) {
  const path = clip.kind === "audio" ? clip.audioPath : clip.kind === "video" ? clip.videoPath : undefined;
  const [peaks, setPeaks] = useState<number[] | null>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const trim = clip.trimStart ?? 0;
  useEffect(() => {
    if (!path) return;
    let live = true;
    // Asked once a trim has come to rest, not at every step of the drag.
    const timer = setTimeout(() => {
      peaksOf(path, trim, clip.duration).then((p) => live && setPeaks(p), () => live && setPeaks([]));
    }, WAVE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [path, trim, clip.duration]);
  const width = Math.min(WAVE_MAX_PX, Math.max(1, Math.round(clip.duration * pps)));
  const drawn = peaks !== null && hasWaveform(peaks);
  useEffect(() => {
    const c = canvas.current;
    const g = c?.getContext?.("2d");
    if (!c || !g || !peaks) return;
    g.clearRect(0, 0, c.width, c.height);
    g.fillStyle = "rgba(230, 232, 236, 0.55)";
    const mid = c.height / 2;
    for (let x = 0; x < c.width; x++) {
      const v = peaks[Math.floor((x / c.width) * peaks.length)] ?? 0;
      const h = Math.max(1, v * mid);
      g.fillRect(x, mid - h, 1, 2 * h);
    }
  }, [peaks, width, drawn]);
  if (!path || peaks === null) return null;
  if (!drawn) return <span className="vx-tl-nowave" data-waveform="none" />;
  return <canvas ref={canvas} className="vx-tl-wave" data-waveform="drawn" width={width} height={28} />;
}

interface Props {
  timeline: TimelineState;
  pps: number;
  playhead: number;
  setPlayhead(t: number): void;
  selected: string | null;
  select(id: string | null): void;
  dropTarget: string | null;
}

export function TimelineView({ timeline, pps, playhead, setPlayhead, selected, select, dropTarget }: Props) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const live = useRef({ pps, playhead });
  live.current = { pps, playhead };

  useEffect(() => {
    if (!drag) return;
    const move = (e: PointerEvent) => {
      const lane = laneAt(e.clientX, e.clientY);
      setDrag((d) => d && { ...d, dx: e.clientX - d.x0, overTrack: d.mode === "move" ? lane?.dataset.lane ?? null : null });
    };
    const up = (e: PointerEvent) => {
      const { pps: p, playhead: ph } = live.current;
      setDrag(null);
      if (Math.abs(e.clientX - drag.x0) < DRAG_PX) return;
      const lane = drag.mode === "move" ? laneAt(e.clientX, e.clientY) : null;
      const final = { ...drag, dx: e.clientX - drag.x0, overTrack: lane?.dataset.lane ?? null };
      edit((cur) => dragged(cur, final, p, ph), drag.mode === "move" ? T.studioEditMove : T.studioEditTrim);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    // The listeners belong to one drag, from press to release.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drag?.id, drag?.mode, drag?.x0]);

  const shown = drag ? dragged(timeline, drag, pps, playhead) : timeline;
  const seconds = Math.max(30, Math.ceil(timelineEnd(shown) + 10));
  const width = seconds * pps;
  const tick = pps >= 60 ? 1 : pps >= 20 ? 5 : 10;

  const press = (e: ReactPointerEvent, track: Track, clip: TimelineClip, mode: Mode) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    select(clip.id);
    if (!track.locked) setDrag({ id: clip.id, mode, x0: e.clientX, dx: 0, overTrack: null });
  };
  const placeHead = (e: ReactPointerEvent<HTMLElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    setPlayhead(Math.max(0, (e.clientX - rect.left) / pps));
  };

  return (
    <div className="vx-tl" data-field="timeline">
      <div className="vx-tl-scroll">
        <div className="vx-tl-inner" style={{ width: HEAD_PX + width }}>
          <div className="vx-tl-row vx-tl-rulerrow">
            <div className="vx-tl-head" />
            <div className="vx-tl-ruler" data-field="ruler" style={{ width }} onPointerDown={placeHead}>
              {Array.from({ length: Math.floor(seconds / tick) + 1 }, (_, i) => (
                <span key={i} className="vx-tl-tick" style={{ left: i * tick * pps }}>{i * tick}s</span>
              ))}
            </div>
          </div>
          {shown.tracks.map((track) => (
            <div key={track.id} className="vx-tl-row" data-track={track.id} data-kind={track.kind}>
              <div className="vx-tl-head">
                <span className="vx-tl-label">{track.label}</span>
                <button type="button" data-action="mute" aria-pressed={track.muted} title={T.studioMute}
                  onClick={() => edit((t) => setTrack(t, track.id, { muted: !track.muted }), T.studioEditTrack)}>
                  {T.studioMute}
                </button>
                <button type="button" data-action="lock" aria-pressed={track.locked} title={T.studioLock}
                  onClick={() => edit((t) => setTrack(t, track.id, { locked: !track.locked }), T.studioEditTrack)}>
                  {T.studioLock}
                </button>
              </div>
              <div
                className="vx-tl-lane"
                data-lane={track.id}
                data-drop={dropTarget === track.id || drag?.overTrack === track.id ? "" : undefined}
                data-locked={track.locked ? "" : undefined}
                style={{ width }}
                onPointerDown={(e) => {
                  select(null);
                  placeHead(e);
                }}
              >
                {track.clips.map((clip) => (
                  <div
                    key={clip.id}
                    className="vx-tl-clip"
                    data-clip={clip.id}
                    data-clip-kind={clip.kind}
                    aria-selected={selected === clip.id}
                    title={`${clip.label} · ${fmt(T.studioSeconds, clip.duration.toFixed(1))}`}
                    style={{ left: clipStart(clip) * pps, width: Math.max(2, clip.duration * pps) }}
                    onPointerDown={(e) => press(e, track, clip, "move")}
                  >
                    <span className="vx-tl-grip" data-grip="start" onPointerDown={(e) => press(e, track, clip, "start")} />
                    <span className="vx-tl-name">{clip.kind === "text" ? clip.text ?? clip.label : clip.label}</span>
                    <Waveform clip={clip} pps={pps} />
                    <span className="vx-tl-grip vx-tl-grip-end" data-grip="end" onPointerDown={(e) => press(e, track, clip, "end")} />
                  </div>
                ))}
              </div>
            </div>
          ))}
          <div className="vx-tl-playhead" data-field="playhead" style={{ left: HEAD_PX + playhead * pps }} />
        </div>
      </div>
    </div>
  );
}
