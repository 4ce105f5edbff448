// The library's tabs: each one's label and extension list, which rows of a
// listing it shows, the filters of its import dialog, and the breadcrumb
// arithmetic of the sub-folder path. Folders show on every tab, so that the
// files below them stay reachable.
import type { DialogFilter, WorkspaceEntry } from "../bridge/invoke";
import { T } from "../text/texts";

export interface LibraryTab {
  id: string;
  label: string;
  extensions: readonly string[];
}

export const TABS: readonly LibraryTab[] = [
  {
    id: "all",
    label: T.libraryTabAll,
    extensions: ["vhtml", "html", "htm", "png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "wav", "mp3", "flac",
                 "m4a", "ogg", "aac", "mp4", "webm", "mov", "mkv", "avi", "json", "txt", "md"],
  },
  { id: "image", label: T.libraryTabImage, extensions: ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"] },
  { id: "audio", label: T.libraryTabAudio, extensions: ["wav", "mp3", "flac", "m4a", "ogg", "aac"] },
  { id: "video", label: T.libraryTabVideo, extensions: ["mp4", "webm", "mov", "mkv", "avi", "m4v"] },
  { id: "html", label: T.libraryTabHtml, extensions: ["html", "htm"] },
  { id: "vhtml", label: T.libraryTabVhtml, extensions: ["vhtml"] },
];

export function tabById(id: string): LibraryTab {
  return TABS.find((t) => t.id === id) ?? TABS[0];
}

// The lower-cased text after the last "." ("" when there is none).
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function shownOnTab(entry: WorkspaceEntry, tab: LibraryTab): boolean {
  return entry.kind === "dir" || tab.extensions.includes(extensionOf(entry.name));
}

export function importFilters(tab: LibraryTab): DialogFilter[] {
  return [
    { name: tab.label, extensions: [...tab.extensions] },
    { name: T.flowFilterAll, extensions: ["*"] },
  ];
}

// The sub-folder path is the folder names below the workspace joined by "/".
export function subParts(sub: string): string[] {
  return sub.split("/").filter(Boolean);
}

export function joinSub(parts: readonly string[]): string {
  return parts.join("/");
}
