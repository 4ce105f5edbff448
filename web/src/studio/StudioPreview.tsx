// The preview of the main track at the playhead: a picture as it is, a video
// through its preview proxy (never the source), kept at the playhead's
// place in the clip and playing while the timeline plays. Effects are not
// composited here; the export renders them.
import { useEffect, useRef, useState } from "react";
import { fileUrl } from "../bridge/fileUrl";
import { failureText } from "../bridge/invoke";
import { T } from "../text/texts";
import type { Timeline } from "./document";
import type { TimelineClip } from "../bridge/records";
import { proxyOf } from "./media";
import { clipAt, clipStart, mainTrack } from "./timeline";

// The video is moved only when it strays this far from the playhead.
const DRIFT_SECONDS = 0.3;

function useProxy(path: string | undefined): { url: string | null; error: string | null } {
  const [answer, setAnswer] = useState<{ path: string; url: string | null; error: string | null } | null>(null);
  useEffect(() => {
    if (!path) return;
    let live = true;
    proxyOf(path).then(
      (proxy) => live && setAnswer({ path, url: fileUrl(proxy), error: null }),
      (e) => live && setAnswer({ path, url: null, error: failureText(e) }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return answer && answer.path === path ? answer : { url: null, error: null };
}

function VideoPreview({ clip, playhead, playing, muted }: {
  clip: TimelineClip; playhead: number; playing: boolean; muted: boolean;
}) {
  const { url, error } = useProxy(clip.videoPath);
  const video = useRef<HTMLVideoElement>(null);
  const at = (clip.trimStart ?? 0) + (playhead - clipStart(clip));
  useEffect(() => {
    const v = video.current;
    if (!v || v.readyState < 1) return;
    if (!playing || Math.abs(v.currentTime - at) > DRIFT_SECONDS) v.currentTime = at;
  }, [at, playing, url]);
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    if (playing) v.play?.()?.catch(() => {});
    else v.pause?.();
  }, [playing, url]);
  if (error) return <p className="vx-status vx-error" data-field="preview-error">{error}</p>;
  if (!url) return <p className="vx-note">{T.studioProxyWaiting}</p>;
  return (
    <video
      ref={video}
      className="vx-st-media"
      data-preview="proxy"
      src={url}
      muted={muted}
      preload="auto"
      onLoadedMetadata={(e) => {
        e.currentTarget.currentTime = at;
      }}
    />
  );
}

export function StudioPreview({ timeline, playhead, playing }: { timeline: Timeline; playhead: number; playing: boolean }) {
  const main = mainTrack(timeline);
  const clip = clipAt(main, playhead);
  let body;
  if (!clip || !clip.videoPath) body = <p className="vx-note">{T.studioPreviewNone}</p>;
  else if (clip.kind === "image")
    body = <img className="vx-st-media" data-preview="image" src={fileUrl(clip.videoPath)} alt={clip.label} />;
  else body = <VideoPreview key={clip.id} clip={clip} playhead={playhead} playing={playing} muted={!!main?.muted} />;
  return (
    <aside className="vx-st-panel vx-st-preview" data-field="preview">
      <h2>{T.studioPreview}</h2>
      {body}
    </aside>
  );
}
