// The library page against a mock back end: which rows each tab shows, the
// breadcrumb through sub-folders, import through the open dialog, delete
// after a confirmation, back-end failure texts shown unchanged, the preview
// element of each file type, and a slow listing that must not win.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceEntry } from "../bridge/invoke";
import { MockBridge } from "../testing/mockBridge";
import { flush, mount, type Mounted } from "../testing/render";
import { fmt, T } from "../text/texts";
import { Library, resetLibraryPlace } from "./Library";
import { sizeText } from "./Preview";

const WS = "/home/u/ws";

function file(name: string, file_type: string, modified = 1_700_000_000, size = 2048, dir = WS): WorkspaceEntry {
  return { name, path: `${dir}/${name}`, kind: "file", file_type, size, modified, count: 0 };
}
function folder(name: string, count: number, dir = WS): WorkspaceEntry {
  return { name, path: `${dir}/${name}`, kind: "dir", file_type: "dir", size: 0, modified: 1_700_000_000, count };
}

// The top level and one sub-folder "assets" holding "raw" and a clip.
const TOP = [
  folder("assets", 2),
  file("page.htm", "html"),
  file("Clip.MP4", "video"),
  file("photo.png", "image"),
  file("song.mp3", "audio"),
  file("pack.vhtml", "vhtml"),
  file("index.html", "html"),
  file("notes.txt", "text"),
  file("trailer.m4v", "video"),
  file("README", "other"),
];
const ASSETS = [folder("raw", 0, `${WS}/assets`), file("take.mov", "video", 1, 10, `${WS}/assets`)];

function backend(listing: Record<string, WorkspaceEntry[]> = { "": TOP, assets: ASSETS }) {
  return new MockBridge()
    .on("get_workspace_path", () => WS)
    .on("workspace_list", (a) => {
      const sub = (a?.sub as string | undefined) ?? "";
      if (!(sub in listing)) throw "读取目录失败: No such file or directory (os error 2)";
      return listing[sub];
    })
    .on("workspace_import", (a) => (a!.sources as string[]).map((s) => s.split("/").pop()))
    .on("workspace_delete", () => null)
    .install();
}

const names = (m: Mounted) => [...m.container.querySelectorAll("tbody tr")].map((r) => r.getAttribute("data-name"));
const row = (m: Mounted, name: string) => m.container.querySelector<HTMLElement>(`tr[data-name="${name}"]`)!;

async function click(el: Element | null) {
  expect(el).not.toBeNull();
  await act(async () => (el as HTMLElement).click());
  await flush();
}
const crumbs = (m: Mounted) => [...m.container.querySelectorAll("[data-crumb]")].map((c) => c.textContent);

beforeEach(() => resetLibraryPlace());
afterEach(() => vi.restoreAllMocks());

describe("library listing", () => {
  const tabs: [string, string[]][] = [
    ["all", ["assets", "page.htm", "Clip.MP4", "photo.png", "song.mp3", "pack.vhtml", "index.html", "notes.txt"]],
    ["image", ["assets", "photo.png"]],
    ["audio", ["assets", "song.mp3"]],
    ["video", ["assets", "Clip.MP4", "trailer.m4v"]],
    ["html", ["assets", "page.htm", "index.html"]],
    ["vhtml", ["assets", "pack.vhtml"]],
  ];
  it.each(tabs)("the %s tab shows its extensions in the back end's order, folders kept", async (tab, want) => {
    const b = backend();
    const m = await mount(<Library />);
    expect(m.text("[data-field=workspace]")).toBe(T.libraryWorkspace + WS);
    await click(m.container.querySelector(`[data-tab=${tab}]`));
    expect(names(m)).toEqual(want);
    expect(m.container.querySelector(`[data-tab=${tab}]`)!.getAttribute("aria-selected")).toBe("true");
    // Tabs filter in the page: one listing, no call per tab.
    expect(b.callsOf("workspace_list")).toEqual([{}]);
  });

  it("shows a folder's item count and a file's size", async () => {
    backend();
    const m = await mount(<Library />);
    expect(row(m, "assets").children[1].textContent).toBe(fmt(T.libraryItems, 2));
    expect(row(m, "photo.png").children[1].textContent).toBe("2.0 KB");
    expect(row(m, "photo.png").children[2].textContent).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    expect([0, 1023, 1536, 5 * 1024 * 1024].map(sizeText)).toEqual(["0 B", "1023 B", "1.5 KB", "5.0 MB"]);
  });

  it("opens folders, shows the breadcrumb and goes back up", async () => {
    const b = backend({ "": TOP, assets: ASSETS, "assets/raw": [] });
    const m = await mount(<Library />);
    await click(row(m, "assets").querySelector("[data-action=open]"));
    expect(names(m)).toEqual(["raw", "take.mov"]);
    expect(crumbs(m)).toEqual([T.libraryRoot, "assets"]);
    await click(row(m, "raw").querySelector("[data-action=open]"));
    expect(crumbs(m)).toEqual([T.libraryRoot, "assets", "raw"]);
    expect(m.text("[data-field=empty]")).toBe(T.libraryEmpty);
    await click(m.container.querySelector("[data-action=up]"));
    expect(names(m)).toEqual(["raw", "take.mov"]);
    await click(m.container.querySelector("button[data-crumb='0']"));
    expect(crumbs(m)).toEqual([T.libraryRoot]);
    expect(m.container.querySelector("[data-action=up]")).toBeNull();
    expect(names(m)[0]).toBe("assets");
    expect(b.callsOf("workspace_list")).toEqual([{}, { sub: "assets" }, { sub: "assets/raw" }, { sub: "assets" }, {}]);
  });

  it("keeps the tab and folder when the page comes back, and shows a listing failure unchanged", async () => {
    backend();
    const m = await mount(<Library />);
    await click(m.container.querySelector("[data-tab=video]"));
    await click(row(m, "assets").querySelector("[data-action=open]"));
    await m.unmount();
    // The folder went away in between.
    const b = backend({ "": TOP });
    const again = await mount(<Library />);
    expect(again.container.querySelector("[data-tab=video]")!.getAttribute("aria-selected")).toBe("true");
    expect(b.callsOf("workspace_list")).toEqual([{ sub: "assets" }]);
    expect(again.text("[data-field=list-error]")).toBe("读取目录失败: No such file or directory (os error 2)");
    await click(again.container.querySelector("button[data-crumb='0']"));
    expect(again.text("[data-field=list-error]")).toBeNull();
    expect(names(again)).toEqual(["assets", "Clip.MP4", "trailer.m4v"]);
  });

  it("shows only the newest of two listings under way", async () => {
    const b = backend();
    const m = await mount(<Library />);
    let slow!: (rows: WorkspaceEntry[]) => void;
    b.on("workspace_list", (a) => (a?.sub ? new Promise((r) => (slow = r)) : TOP));
    await click(row(m, "assets").querySelector("[data-action=open]"));
    await click(m.container.querySelector("button[data-crumb='0']"));
    await act(async () => slow(ASSETS));
    await flush();
    expect(crumbs(m)).toEqual([T.libraryRoot]);
    expect(names(m)[0]).toBe("assets");
  });
});

describe("library import", () => {
  const answers: [string, unknown, string[]][] = [
    ["a list of paths", ["/tmp/in/photo.png", "/tmp/in/clip.mp4"], ["/tmp/in/photo.png", "/tmp/in/clip.mp4"]],
    ["a single path", "/tmp/in/photo.png", ["/tmp/in/photo.png"]],
  ];
  it.each(answers)("imports %s and marks the names the back end gave", async (_, answer, sources) => {
    const b = backend().on("plugin:dialog|open", () => answer);
    b.on("workspace_import", () => ["photo(1).png", "clip.mp4"].slice(0, sources.length));
    const m = await mount(<Library />);
    await click(m.container.querySelector("[data-tab=image]"));
    // Imports land in the top level: the page goes there.
    await click(row(m, "assets").querySelector("[data-action=open]"));
    const after = [TOP[0], file("photo(1).png", "image", 1_800_000_000), ...TOP.slice(1)];
    b.on("workspace_list", (a) => (a?.sub ? ASSETS : after));
    await click(m.container.querySelector("[data-action=import]"));
    expect(b.callsOf("plugin:dialog|open")).toEqual([{
      options: {
        multiple: true,
        filters: [
          { name: T.libraryTabImage, extensions: ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"] },
          { name: T.flowFilterAll, extensions: ["*"] },
        ],
      },
    }]);
    expect(b.callsOf("workspace_import")).toEqual([{ sources }]);
    expect(crumbs(m)).toEqual([T.libraryRoot]);
    expect(names(m)).toEqual(["assets", "photo(1).png", "photo.png"]);
    expect(row(m, "photo(1).png").hasAttribute("data-new")).toBe(true);
    expect(row(m, "photo.png").hasAttribute("data-new")).toBe(false);
    const given = ["photo(1).png", "clip.mp4"].slice(0, sources.length);
    expect(m.text("[data-field=status]")).toBe(fmt(T.libraryImported, given.length, given.join("、")));
    // Marked once: the next listing drops the mark.
    await click(m.container.querySelector("[data-action=refresh]"));
    expect(row(m, "photo(1).png").hasAttribute("data-new")).toBe(false);
  });

  it("changes nothing when the dialog is cancelled", async () => {
    const b = backend().on("plugin:dialog|open", () => null);
    const m = await mount(<Library />);
    await click(m.container.querySelector("[data-action=import]"));
    expect(b.callsOf("workspace_import")).toEqual([]);
    expect(b.callsOf("workspace_list")).toHaveLength(1);
    expect(m.text("[data-field=status]")).toBeNull();
  });

  it("shows a failed copy unchanged and lists what was copied before it", async () => {
    const b = backend().on("plugin:dialog|open", () => ["/a/x.png", "/a/locked.png"]);
    b.on("workspace_import", () => {
      throw "复制 locked.png 失败: Permission denied (os error 13)";
    });
    const m = await mount(<Library />);
    await click(m.container.querySelector("[data-action=import]"));
    expect(m.container.querySelector("[data-field=status]")!.className).toContain("vx-error");
    expect(m.text("[data-field=status]")).toBe("复制 locked.png 失败: Permission denied (os error 13)");
    expect(b.callsOf("workspace_list")).toHaveLength(2);
  });
});

describe("library delete", () => {
  it("asks first, deletes the row's path and lists again", async () => {
    const b = backend();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    const m = await mount(<Library />);
    await click(row(m, "photo.png").querySelector("[data-action=open]"));
    b.on("workspace_list", () => TOP.filter((e) => e.name !== "photo.png"));
    await click(row(m, "photo.png").querySelector("[data-action=delete]"));
    expect(confirm).toHaveBeenCalledWith(fmt(T.libraryDeleteConfirm, "photo.png"));
    expect(b.callsOf("workspace_delete")).toEqual([{ path: `${WS}/photo.png` }]);
    expect(names(m)).not.toContain("photo.png");
    expect(m.text("[data-field=status]")).toBe(fmt(T.libraryDeleted, "photo.png"));
    // The deleted file's preview goes with it.
    expect(m.text("[data-field=preview]")).toContain(T.libraryPreviewNone);

    await click(row(m, "assets").querySelector("[data-action=delete]"));
    expect(confirm).toHaveBeenLastCalledWith(fmt(T.libraryDeleteFolderConfirm, "assets"));
  });

  it("keeps the file when the question is dismissed", async () => {
    const b = backend();
    vi.spyOn(window, "confirm").mockReturnValue(false);
    const m = await mount(<Library />);
    await click(row(m, "song.mp3").querySelector("[data-action=delete]"));
    expect(b.callsOf("workspace_delete")).toEqual([]);
    expect(names(m)).toContain("song.mp3");
  });

  it("shows the back end's refusal unchanged", async () => {
    const b = backend().on("workspace_delete", () => {
      throw "只能删除工作路径内的文件";
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const m = await mount(<Library />);
    await click(row(m, "song.mp3").querySelector("[data-action=delete]"));
    expect(m.text("[data-field=status].vx-error")).toBe("只能删除工作路径内的文件");
    expect(b.callsOf("workspace_list")).toHaveLength(2);
  });
});

describe("library preview", () => {
  const kinds: [string, string | null][] = [
    ["photo.png", "img"],
    ["song.mp3", "audio"],
    ["Clip.MP4", "video"],
    ["index.html", "iframe"],
    ["pack.vhtml", "iframe"],
    ["notes.txt", null],
  ];
  it.each(kinds)("%s previews in %s", async (name, element) => {
    backend();
    const m = await mount(<Library />);
    await click(row(m, name).querySelector("[data-action=open]"));
    expect(row(m, name).getAttribute("aria-selected")).toBe("true");
    const media = m.container.querySelector<HTMLElement>("[data-preview]");
    expect(media?.tagName.toLowerCase() ?? null).toBe(element);
    if (media) {
      expect(media.getAttribute("src")).toBe(`http://127.0.0.1:1/asset?path=${encodeURIComponent(`${WS}/${name}`)}`);
    }
    // User HTML may run scripts, but never with the page's origin.
    if (element === "iframe") expect(media!.getAttribute("sandbox")).toBe("allow-scripts");
    expect(m.text("[data-field=preview-name]")).toBe(name);
    expect(m.text("[data-field=preview]")).toContain(T.libraryPreviewSize + "2.0 KB");
  });
});
