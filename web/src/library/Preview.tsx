// The preview of one library file: images, audio and video in their own
// elements through the file URL, user HTML (".html", ".htm", ".vhtml") in a
// frame sandboxed without same-origin rights, so its scripts can reach
// neither the bridge nor the page's cookie; every file with name, size, time.
import { fileUrl } from "../bridge/fileUrl";
import type { WorkspaceEntry } from "../bridge/invoke";
import { T } from "../text/texts";

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function sizeText(bytes: number): string {
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${UNITS[u]}`;
}

// Local time as "YYYY-MM-DD HH:MM:SS".
export function timeText(seconds: number): string {
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function Media({ entry }: { entry: WorkspaceEntry }) {
  const url = fileUrl(entry.path);
  switch (entry.file_type) {
    case "image":
      return <img className="vx-lib-media" data-preview="image" src={url} alt={entry.name} />;
    case "audio":
      return <audio className="vx-lib-media" data-preview="audio" src={url} controls preload="metadata" />;
    case "video":
      return <video className="vx-lib-media" data-preview="video" src={url} controls preload="metadata" />;
    case "html":
    case "vhtml":
      return (
        <>
          <iframe
            className="vx-lib-frame"
            data-preview="html"
            src={url}
            title={entry.name}
            sandbox="allow-scripts"
            referrerPolicy="no-referrer"
          />
          <p className="vx-note">{T.libraryPreviewSandboxed}</p>
        </>
      );
    default:
      return null;
  }
}

export function Preview({ entry }: { entry: WorkspaceEntry | null }) {
  return (
    <aside className="vx-lib-preview" data-field="preview">
      <h2>{T.libraryPreview}</h2>
      {entry ? (
        <div key={entry.path}>
          <Media entry={entry} />
          <p className="vx-line vx-path" data-field="preview-name">{entry.name}</p>
          <p className="vx-line">
            {T.libraryPreviewSize}
            {sizeText(entry.size)}
          </p>
          <p className="vx-line">
            {T.libraryPreviewModified}
            {timeText(entry.modified)}
          </p>
        </div>
      ) : (
        <p className="vx-note">{T.libraryPreviewNone}</p>
      )}
    </aside>
  );
}
