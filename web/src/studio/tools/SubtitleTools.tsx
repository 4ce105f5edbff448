// The subtitle and sound tools of the timeline bar: subtitles imported from
// an SRT file (less the cues over subtitles already there, which are named),
// subtitles made from speech (the selected clip's voice, video
// or sound file, else a chosen file; a video's sound taken out first), and
// the sound of the selected clip detached onto a sound track free at its time.
import { useState } from "react";
import { failureText, invoke, type DialogOptions } from "../../bridge/invoke";
import { fmt, T } from "../../text/texts";
import { fileStem, type Timeline } from "../document";
import { type TimelineClip } from "../../bridge/records";
import { edit, studioState } from "../session";
import { findClip, MIN_CLIP_SECONDS } from "../timeline";
import {
  addDetachedSound, addSubtitles, isVideoName, parseSrt, speechFailureText, splitOverlapping, usableSegments,
} from "./subtitles";

const SPEECH_AUDIO = ["wav", "mp3", "flac", "m4a", "ogg"];
const SPEECH_VIDEO = ["mp4", "mov", "webm", "mkv"];

async function pickOne(options: DialogOptions): Promise<string | null> {
  const chosen = await invoke("plugin:dialog|open", { options: { multiple: false, ...options } });
  return (Array.isArray(chosen) ? chosen[0] : chosen) ?? null;
}

// The file a clip's speech is in: its voice, else its video, else its sound.
function speechFile(c: TimelineClip): string | undefined {
  return [c.voicePath, c.videoPath, c.audioPath].find((p): p is string => typeof p === "string" && p !== "");
}

type Busy = "srt" | "speech" | "detach" | null;

export function SubtitleTools({ timeline, selected }: { timeline: Timeline; selected: string | null }) {
  const [busy, setBusy] = useState<Busy>(null);
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const sel = selected ? findClip(timeline, selected)?.clip ?? null : null;

  const run = async (what: Exclude<Busy, null>, work: () => Promise<string | null>) => {
    setBusy(what);
    setStatus(null);
    try {
      const done = await work();
      if (done) setStatus({ ok: true, text: done });
    } catch (e) {
      setStatus({ ok: false, text: what === "speech" ? speechFailureText(failureText(e)) : failureText(e) });
    } finally {
      setBusy(null);
    }
  };

  const importSrt = () => run("srt", async () => {
    const path = await pickOne({ title: T.studioSrtTitle, filters: [{ name: T.studioSrtFilter, extensions: ["srt"] }] });
    if (!path) return null;
    // Cues over subtitles already there would be burned into the same place: they are left out and named.
    const { fit, over } = splitOverlapping(studioState().timeline, parseSrt(await invoke("read_text_file", { path })));
    if (fit.length) edit((t) => addSubtitles(t, fit), T.studioEditSubtitles);
    if (over.length) throw new Error(fmt(T.studioSubtitlesOverlap, fit.length, over.length));
    return fmt(T.studioSubtitlesAdded, fit.length);
  });

  const fromSpeech = () => run("speech", async () => {
    // The clip's own file counts from its trim start on, at its place.
    const own = sel ? speechFile(sel) : undefined;
    const clip = own ? sel : null;
    const source = own ?? await pickOne({
        title: T.studioSpeechTitle,
        filters: [
          { name: T.studioFilterMedia, extensions: [...SPEECH_AUDIO, ...SPEECH_VIDEO] },
          { name: T.studioFilterAudio, extensions: SPEECH_AUDIO },
          { name: T.studioFilterVideo, extensions: SPEECH_VIDEO },
        ],
      });
    if (!source) return null;
    const audioPath = isVideoName(source) ? await invoke("extract_audio", { videoPath: source }) : source;
    const transcript = await invoke("transcribe_audio", { audioPath });
    const cues = usableSegments(transcript.segments);
    const offset = !clip ? 0 : own === clip.voicePath ? clip.start ?? 0 : (clip.start ?? 0) - (clip.trimStart ?? 0);
    edit((t) => addSubtitles(t, cues, offset), T.studioEditSubtitles);
    return fmt(T.studioSubtitlesAdded, cues.length);
  });

  const detach = () => run("detach", async () => {
    const clip = sel;
    if (!clip?.videoPath) return null;
    const audioPath = await invoke("extract_clip_audio", {
      videoPath: clip.videoPath, start: clip.trimStart ?? 0, duration: Math.max(clip.duration, MIN_CLIP_SECONDS),
    });
    const before = studioState().timeline;
    edit((t) => addDetachedSound(t, clip, audioPath, fmt(T.studioDetachedLabel, fileStem(clip.videoPath!)),
      fmt(T.studioNewTrack, t.tracks.length + 1)), T.studioEditDetach);
    return studioState().timeline === before ? T.studioNoTrack : T.studioDetached;
  });

  return (
    <>
      <button type="button" data-action="import-srt" disabled={busy !== null} onClick={() => void importSrt()}>
        {T.studioSrtTitle}
      </button>
      <button type="button" data-action="ai-subtitles" disabled={busy !== null} onClick={() => void fromSpeech()}>
        {busy === "speech" ? T.studioSpeechBusy : T.studioSpeech}
      </button>
      <button type="button" data-action="detach-sound" disabled={busy !== null || sel?.kind !== "video" || !sel.videoPath}
        onClick={() => void detach()}>
        {busy === "detach" ? T.studioDetachBusy : T.studioDetach}
      </button>
      {status && (
        <span className={status.ok ? "vx-note vx-ok" : "vx-note vx-error"} data-field="tool-status">{status.text}</span>
      )}
    </>
  );
}
