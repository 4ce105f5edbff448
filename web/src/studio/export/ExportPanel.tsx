// The export panel: the encoder found and the hardware switch (applied at
// every change), the output settings kept across launches, the cover
// preview, the export with the back end's progress texts as they come, and
// the finished file with play and reveal. One export at a time. The column
// is as tall as the studio's top row: the cover, the progress, a failure and
// the result lie below the settings and scroll inside it, the end of an
// export brought into view.
import { useEffect, useRef, useState } from "react";
import { keptSetting } from "../../bridge/keptSetting";
import { failureText, invoke, type EncoderStatus, type VideoInfo } from "../../bridge/invoke";
import { fileUrl } from "../../bridge/fileUrl";
import { useEvent } from "../../bridge/useEvent";
import { fmt, T } from "../../text/texts";
import type { Timeline } from "../document";
import { refreshAssets } from "../session";
import { mainTrack } from "../timeline";
import { ABITRATE_CHOICES, ASR_CHOICES, CRF_CHOICES, evenSide, exportRequest, MAX_SIDE, MIN_SIDE, readExportSet } from "./exportRequest";
import { type ExportSet } from "../../bridge/records";

export const KEY_EXPORT = "studio.export";

const CRF_LABELS: Record<number, string> = { 14: T.studioExportCrfHigh, 20: T.studioExportCrfMid, 26: T.studioExportCrfLow };

interface ProgressEvent {
  taskId: string;
  progress: number | null;
  msg: string;
}

// One export's progress: the latest fraction and every text in arrival order.
interface Progress {
  taskId: string;
  progress: number | null;
  msgs: string[];
}

// The version in ffmpeg's first line ("ffmpeg version 5.1.9 Copyright ..."),
// without the program's name and its copyright notice.
export function versionOf(line: string): string {
  const m = /^\S+ version (\S+)/.exec(line);
  return m ? m[1] : line.replace(/\s+Copyright.*$/i, "");
}

export function ExportPanel({ timeline }: { timeline: Timeline }) {
  const [set, setSet] = useState<ExportSet | null>(null);
  const [encoder, setEncoder] = useState<EncoderStatus | null>(null);
  const [hardware, setHardware] = useState(true);
  const [run, setRun] = useState<Progress | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<VideoInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [cover, setCover] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const panel = useRef<HTMLElement>(null);

  useEffect(() => {
    let live = true;
    void keptSetting(KEY_EXPORT).read().then((text) => live && setSet(readExportSet(text)));
    invoke("ffmpeg_status").then(
      (s) => {
        if (!live) return;
        setEncoder(s);
        setHardware(s.preferHardware);
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const p = panel.current;
    if (p && (result || error)) p.scrollTop = p.scrollHeight;
  }, [result, error]);

  useEvent<ProgressEvent>("editor://progress", (p) => {
    setRun((cur) => (cur && p.taskId === cur.taskId ? { ...cur, progress: p.progress, msgs: [...cur.msgs, p.msg] } : cur));
  });

  const change = (next: Partial<ExportSet>) => {
    if (!set) return;
    const s = { ...set, ...next };
    setSet(s);
    keptSetting(KEY_EXPORT).write(JSON.stringify(s));
  };

  const toggleHardware = (on: boolean) => {
    setHardware(on);
    invoke("set_encoder_pref", { hardware: on }).catch((e) => setError(failureText(e)));
  };

  const start = async () => {
    if (!set || busy) return;
    const request = exportRequest(timeline, set, hardware);
    setBusy(true);
    setError(null);
    setResult(null);
    setPlaying(false);
    setRun({ taskId: request.taskId, progress: 0, msgs: [] });
    try {
      const info = await invoke("timeline_export", request);
      setResult(info);
      // The last text ("完成") is in the task's record, not in an event.
      const record = await invoke("timeline_export_status", { taskId: request.taskId }).catch(() => null);
      if (record) {
        setRun((cur) => cur && cur.taskId === request.taskId && cur.msgs.at(-1) !== record.msg
          ? { ...cur, progress: record.progress, msgs: [...cur.msgs, record.msg] }
          : cur);
      }
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
      void refreshAssets();
    }
  };

  // The cover comes from the finished file when there is one, else from the
  // first main clip's source.
  const previewCover = async () => {
    const video = result?.path ?? mainTrack(timeline)?.clips.find((c) => c.videoPath)?.videoPath;
    if (!set || !video) return;
    try {
      setCover(await invoke("cover_frame", { video, time: set.coverTime }));
    } catch (e) {
      setError(failureText(e));
    }
  };

  // A side is taken when the field is left, brought to the even size offered.
  const side = (key: "w" | "h", input: HTMLInputElement) => {
    if (!set) return;
    const v = evenSide(Number(input.value), set[key]);
    input.value = String(v);
    change({ [key]: v });
  };
  return (
    <section ref={panel} className="vx-st-export vx-st-col" data-field="export">
      <h2>{T.studioExport}</h2>
      <p className="vx-note" data-field="encoder">
        {encoder && (encoder.found ? fmt(T.studioExportEncoder, encoder.codec, versionOf(encoder.version)) : T.studioExportNoFfmpeg)}
      </p>
      <label>
        <input type="checkbox" data-field="hwAccel" checked={hardware} disabled={!encoder}
          onChange={(e) => toggleHardware(e.target.checked)} />
        {T.studioExportHardware}
      </label>
      {/* Asked for, but there is none: say which encoder the export really uses. */}
      {hardware && encoder?.found && !encoder.hardware && (
        <p className="vx-note" data-field="no-hardware">{fmt(T.studioExportNoHardware, encoder.codec)}</p>
      )}
      {set && (
        <div className="vx-st-export-grid">
          <label>{T.studioExportWidth}
            <input type="number" data-field="w" min={MIN_SIDE} max={MAX_SIDE} step={2} defaultValue={set.w}
              onBlur={(e) => side("w", e.target)} />
          </label>
          <label>{T.studioExportHeight}
            <input type="number" data-field="h" min={MIN_SIDE} max={MAX_SIDE} step={2} defaultValue={set.h}
              onBlur={(e) => side("h", e.target)} />
          </label>
          <label>{T.studioExportFps}
            <input type="number" data-field="fps" min={1} max={120} value={set.fps}
              onChange={(e) => change({ fps: Math.min(120, Math.max(1, Math.round(Number(e.target.value) || 30))) })} />
          </label>
          <label>{T.studioExportCrf}
            <select data-field="crf" value={set.crf} onChange={(e) => change({ crf: Number(e.target.value) })}>
              {CRF_CHOICES.map((c) => <option key={c} value={c}>{CRF_LABELS[c]}</option>)}
            </select>
          </label>
          <label>{T.studioExportAbitrate}
            <select data-field="abitrate" value={set.abitrate} onChange={(e) => change({ abitrate: e.target.value })}>
              {ABITRATE_CHOICES.map((c) => <option key={c} value={c}>{c}</option>)}
            </select>
          </label>
          <label>{T.studioExportAsr}
            <select data-field="asr" value={set.asr} onChange={(e) => change({ asr: Number(e.target.value) })}>
              {ASR_CHOICES.map((c) => <option key={c} value={c}>{c}</option>)}
            </select>
          </label>
          <label>
            <input type="checkbox" data-field="normalizeLoudness" checked={set.normalizeLoudness}
              onChange={(e) => change({ normalizeLoudness: e.target.checked })} />
            {T.studioExportLoudness}
          </label>
          <label>{T.studioExportCover}
            <input type="number" data-field="coverTime" min={0} step={0.1} value={set.coverTime}
              onChange={(e) => change({ coverTime: Math.max(0, Number(e.target.value) || 0) })} />
          </label>
          <button type="button" data-action="cover-preview" onClick={() => void previewCover()}>
            {T.studioExportCoverPreview}
          </button>
        </div>
      )}
      <button type="button" data-action="export" disabled={!set || busy} onClick={() => void start()}>
        {busy ? T.studioExporting : T.studioExportStart}
      </button>
      <div className="vx-st-export-run vx-st-col-rest">
        {cover && <img className="vx-st-cover" data-field="cover" src={fileUrl(cover)} alt="" />}
        {run && run.msgs.length > 0 && (
          <div data-field="export-progress">
            <progress max={1} value={run.progress ?? undefined} />
            <span data-field="export-msg">{run.msgs[run.msgs.length - 1]}</span>
            <ol className="vx-st-export-log" data-field="export-log">
              {run.msgs.map((m, i) => <li key={i}>{m}</li>)}
            </ol>
          </div>
        )}
        {error && <p className="vx-status vx-error" data-field="export-error">{error}</p>}
        {result && (
          <div className="vx-st-export-result" data-field="export-result">
            <p className="vx-ok">{T.studioExportDone}</p>
            <p className="vx-path" data-field="export-path">{result.path}</p>
            <p className="vx-note" data-field="export-info">
              {fmt(T.studioExportInfo, result.width, result.height, result.fps, result.durationSec.toFixed(1))}
            </p>
            <button type="button" data-action="play-export" onClick={() => setPlaying(true)}>{T.studioExportPlay}</button>
            <button type="button" data-action="reveal"
              onClick={() => invoke("reveal_in_folder", { path: result.path }).catch((e) => setError(failureText(e)))}>
              {T.studioExportReveal}
            </button>
            {playing && <video data-field="export-video" src={fileUrl(result.path)} controls autoPlay />}
          </div>
        )}
      </div>
    </section>
  );
}
