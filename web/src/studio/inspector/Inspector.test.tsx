// The inspector against a stand-in bridge: the groups a clip's kind and
// track show, controls held to their bounds, a blend mode, a custom chroma
// colour and a LUT reaching the export request as written, a record left
// out when its choice is cleared, and a failing LUT picker taken as a cancel.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { forgetKeptSettings } from "../../bridge/keptSetting";
import { MockBridge } from "../../testing/mockBridge";
import { flush, mount } from "../../testing/render";
import { addClip } from "../timeline";
import { emptyTimeline } from "../document";
import { edit, resetStudio, studioState } from "../session";
import { DEFAULT_EXPORT, exportRequest } from "../export/exportRequest";
import { clampToField, groups, writePath } from "./fields";
import { Inspector } from "./Inspector";

const video = (id: string) => ({ id, label: id, kind: "video", videoPath: `/m/${id}.mp4`, start: 0, duration: 2 });

function load() {
  let t = addClip(emptyTimeline(), "main", video("a"));
  t = addClip(t, "overlay", video("o"));
  t = addClip(t, "subs", { id: "s", label: "s", kind: "text", text: "hi", start: 0, duration: 1 });
  edit(() => t, "load");
}

async function choose(m: { container: HTMLElement }, sel: string, value: string) {
  await act(async () => {
    const el = m.container.querySelector<HTMLSelectElement | HTMLInputElement>(sel)!;
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

const shown = (m: { container: HTMLElement }) =>
  [...m.container.querySelectorAll("[data-group]")].map((e) => (e as HTMLElement).dataset.group);

afterEach(() => {
  resetStudio();
  forgetKeptSettings();
});

describe("inspector fields", () => {
  it("holds a range at its bounds and sends font sizes as whole numbers", () => {
    const all = groups().flatMap((g) => g.fields);
    const range = (p: string) => all.find((f) => f.path.join(".") === p) as Parameters<typeof clampToField>[0];
    expect(clampToField(range("pip.scale"), 5)).toBe(3);
    expect(clampToField(range("chroma.threshold"), 0)).toBe(0.02);
    expect(clampToField(range("fontSize"), 28.4)).toBe(28);
    expect(clampToField(range("crop.l"), 60)).toBe(45);
  });

  it("makes missing records from the seed and leaves a cleared key out", () => {
    const c = writePath(video("a"), ["transition", "type"], "wipeleft", { duration: 0.5 });
    expect(c.transition).toEqual({ duration: 0.5, type: "wipeleft" });
    expect("flip" in writePath({ ...c, flip: "h" }, ["flip"], undefined)).toBe(false);
  });
});

describe("inspector", () => {
  it("shows the groups of the clip's kind and track", async () => {
    new MockBridge().install();
    load();
    const m = await mount(<Inspector timeline={studioState().timeline} selected="a" />);
    expect(shown(m)).not.toContain("pip");
    expect(shown(m)).toContain("sound");
    await m.rerender(<Inspector timeline={studioState().timeline} selected="o" />);
    expect(shown(m)).toContain("pip");
    await m.rerender(<Inspector timeline={studioState().timeline} selected="s" />);
    expect(shown(m)).toEqual(["subtitle"]);
    await m.unmount();
  });

  it("sends a blend mode, a custom chroma colour and a LUT as written, and clears a record", async () => {
    const b = new MockBridge().on("plugin:dialog|open", () => "/luts/film.cube").install();
    load();
    const m = await mount(<Inspector timeline={studioState().timeline} selected="o" />);
    const again = () => m.rerender(<Inspector timeline={studioState().timeline} selected="o" />);
    await choose(m, "[data-field=blend]", "screen");
    await again();
    await choose(m, '[data-field="chroma.key"]', "custom");
    await again();
    expect(m.container.querySelector<HTMLInputElement>('[data-field="chroma.color"]')!.value).toBe("#00b140");
    await choose(m, '[data-field="chroma.color"]', "#112233");
    await again();
    await act(async () => m.container.querySelector<HTMLButtonElement>("[data-action=choose-lut]")!.click());
    await flush();
    expect(b.callsOf("plugin:dialog|open")[0]).toMatchObject({
      options: { title: "导入 LUT 调色文件", filters: [{ name: "LUT (.cube)", extensions: ["cube"] }] },
    });
    const [sent] = exportRequest(studioState().timeline, DEFAULT_EXPORT, true).overlayClips;
    expect(sent).toMatchObject({ blend: "screen", chroma: { key: "custom", color: "#112233" }, tone: { lut: "/luts/film.cube" } });

    await again();
    await choose(m, '[data-field="chroma.key"]', "");
    expect("chroma" in exportRequest(studioState().timeline, DEFAULT_EXPORT, true).overlayClips[0]).toBe(false);
    await m.unmount();
  });

  it("takes a failing LUT picker as a cancel", async () => {
    new MockBridge().on("plugin:dialog|open", () => { throw "dialog failed"; }).install();
    load();
    const before = studioState().timeline;
    const m = await mount(<Inspector timeline={before} selected="a" />);
    await act(async () => m.container.querySelector<HTMLButtonElement>("[data-action=choose-lut]")!.click());
    await flush();
    expect(studioState().timeline).toBe(before);
    await m.unmount();
  });
});
