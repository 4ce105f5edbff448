// Local file paths as URLs the page can load (images, video, audio): the path
// is normalised to forward slashes, "." and empty segments dropped and ".."
// folded, then handed to the bridge's "asset" protocol conversion.
import { bridge } from "./bridge";

const DRIVE = /^[A-Za-z]:/;

export function normalizeLocalPath(path: string): string {
  const drive = DRIVE.test(path);
  const out: string[] = [];
  for (const seg of path.split(/[\\/]/)) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") {
      // Never climb above the drive itself.
      if (out.length > (drive ? 1 : 0)) out.pop();
      continue;
    }
    out.push(seg);
  }
  const joined = out.join("/");
  return drive ? joined : "/" + joined;
}

export function fileUrl(path: string): string {
  const p = normalizeLocalPath(path);
  const b = bridge();
  return b ? b.convertFileSrc(p, "asset") : p;
}
