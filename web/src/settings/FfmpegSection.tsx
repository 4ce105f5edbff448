// FFmpeg: whether it is ready and which build was found, the stored path
// to use instead of the automatic search, and where to get a build.
import { useCallback, useEffect, useState } from "react";
import { failureText, invoke, type FfmpegProbe } from "../bridge/invoke";
import { StatusLine, type Status } from "../layout/StatusLine";
import { T } from "../text/texts";

export function FfmpegSection() {
  const [probe, setProbe] = useState<FfmpegProbe | null>(null);
  const [path, setPath] = useState("");
  const [status, setStatus] = useState<Status>(null);

  const reprobe = useCallback(async () => {
    try {
      setProbe(await invoke("probe_ffmpeg"));
    } catch (e) {
      setProbe(null);
      setStatus({ ok: false, text: failureText(e) });
    }
  }, []);

  useEffect(() => {
    void reprobe();
    invoke("get_setting", { key: "ffmpeg_path" }).then((v) => setPath(v ?? ""), () => {});
  }, [reprobe]);

  const save = async () => {
    setStatus(null);
    try {
      await invoke("set_ffmpeg_path", { path });
      setPath(path.trim());
    } catch (e) {
      setStatus({ ok: false, text: failureText(e) });
      return;
    }
    await reprobe();
  };

  return (
    <section className="vx-card" data-section="ffmpeg">
      <h2>{T.ffmpegSection}</h2>
      {probe && (
        <p className={probe.found ? "vx-line vx-ok" : "vx-line vx-error"} data-field="ffmpeg-state">
          {probe.found ? (
            <>
              {T.ffmpegReady}
              <span data-field="ffmpeg-version">{probe.version}</span>
              <span className="vx-path"> {probe.path}</span>
            </>
          ) : (
            T.ffmpegMissing
          )}
        </p>
      )}
      {probe?.probe_path && (
        <p className="vx-line" data-field="ffprobe">
          {T.ffmpegProbe}
          {probe.probe_version} <span className="vx-path">{probe.probe_path}</span>
        </p>
      )}
      <div className="vx-row">
        <input
          className="vx-input"
          data-field="ffmpeg-path"
          value={path}
          placeholder={T.ffmpegPathPlaceholder}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="button" data-action="ffmpeg-save" onClick={() => void save()}>
          {T.dataHomeSave}
        </button>
      </div>
      <p className="vx-note">
        <a href={T.ffmpegHelpUrl} target="_blank" rel="noreferrer" data-field="ffmpeg-help">
          {T.ffmpegHelp}
        </a>
      </p>
      <StatusLine status={status} />
    </section>
  );
}
