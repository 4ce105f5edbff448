// App mode in the flow editor against a mock bridge: pins on inspector
// fields go into the published document, and the generator list publishes,
// renames, overwrites and deletes (the last two only once confirmed),
// reading the list again after each and showing the back end's refusals.
import { afterEach, describe, expect, it, vi } from "vitest";
import { editorBackend } from "../../testing/editorBackend";
import { click, dblclick, mount, typeInto } from "../../testing/render";
import { T } from "../../text/texts";
import { FlowEditor } from "../FlowEditor";
import { TTS } from "../../testing/flowFixtures";
import type { FlowDoc } from "../../bridge/flowRecords";
import { forgetRuns } from "../run/useFlowRun";
import { forgetWorking } from "../workingGraph";
import { shownTime } from "./generators";
import { type GeneratorRecord } from "../../bridge/records";

function backend() {
  let rows: GeneratorRecord[] = [];
  let clock = 0;
  const stamp = () => `2026-12-16T10:${String(clock++).padStart(2, "0")}:05.123456789+00:00`;
  const { b } = editorBackend({ types: [TTS] });
  b.on("trained_voice_list", () => [])
    .on("generator_list", () => [...rows].sort((x, y) => y.updated_at.localeCompare(x.updated_at)))
    .on("generator_publish", (a) => {
      if (!String(a!.name).trim()) throw "生成器名字不能为空";
      const at = stamp();
      const g = { id: `g${rows.length + 1}`, name: a!.name as string, doc: a!.doc as string, created_at: at, updated_at: at };
      rows.push(g);
      return g;
    })
    .on("generator_rename", (a) => {
      if (!String(a!.name).trim()) throw "生成器名字不能为空";
      rows = rows.map((g) => (g.id === a!.id ? { ...g, name: a!.name as string, updated_at: stamp() } : g));
      return null;
    })
    .on("generator_update", (a) => {
      rows = rows.map((g) => (g.id === a!.id ? { ...g, doc: a!.doc as string, updated_at: stamp() } : g));
      return null;
    })
    .on("generator_delete", (a) => {
      rows = rows.filter((g) => g.id !== a!.id);
      return null;
    });
  return b;
}

const names = (m: { container: HTMLElement }) =>
  [...m.container.querySelectorAll<HTMLElement>("[data-generator]")].map((e) => e.dataset.generator);

afterEach(() => {
  forgetWorking();
  forgetRuns();
  vi.restoreAllMocks();
});

describe("app mode", () => {
  it("shows the first sixteen characters of the update time with a space for the T", () => {
    expect(shownTime("2026-12-16T13:52:56.123456789+00:00")).toBe("2026-12-16 13:52");
  });

  it("publishes the document with its pins and keeps the list in step with every change", async () => {
    const b = backend();
    const m = await mount(<FlowEditor />);
    await dblclick(m, '[data-palette-type="tts:tts.synthesize"]');
    expect(m.container.querySelector("[data-action=pin]")).toBeNull();
    await click(m, "[data-action=app-mode]");
    await click(m, "[data-pin=text]");
    await click(m, "[data-pin=voice]");
    await click(m, "[data-pin=model]");
    await click(m, "[data-pin=model]");
    expect(m.container.querySelector("[data-pin=voice]")!.getAttribute("aria-pressed")).toBe("true");

    await typeInto(m, "[data-field=publish-name]", "  配音生成器\u3000");
    await click(m, "[data-action=publish]");
    const sent = b.callsOf("generator_publish")[0] as { name: string; doc: string };
    expect(sent.name).toBe("配音生成器");
    const doc = JSON.parse(sent.doc) as FlowDoc;
    expect(doc.exposed).toEqual({ tts_synthesize_1: ["text", "voice"] });
    expect(doc.graph.nodes.map((n) => n.type)).toEqual(["tts:tts.synthesize"]);
    expect(names(m)).toEqual(["配音生成器"]);
    expect(m.text("[data-generator] [data-field=generator-time]")).toBe("2026-12-16 10:00");

    await typeInto(m, "[data-field=publish-name]", " \t");
    await click(m, "[data-action=publish]");
    expect(m.text("[data-field=generator-status]")).toBe("生成器名字不能为空");

    await typeInto(m, "[data-generator] [data-field=generator-name]", " 旁白生成器 ");
    await click(m, "[data-action=generator-rename]");
    expect(b.callsOf("generator_rename")).toEqual([{ id: "g1", name: "旁白生成器" }]);
    expect(names(m)).toEqual(["旁白生成器"]);

    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await click(m, "[data-action=generator-overwrite]");
    await click(m, "[data-action=generator-delete]");
    expect(b.callsOf("generator_update")).toEqual([]);
    expect(b.callsOf("generator_delete")).toEqual([]);
    expect(confirm.mock.calls.map((c) => c[0])).toEqual(["用当前画布覆盖生成器「旁白生成器」？", "删除生成器「旁白生成器」？"]);

    confirm.mockReturnValue(true);
    const lists = b.callsOf("generator_list").length;
    await click(m, "[data-action=generator-overwrite]");
    expect(b.callsOf("generator_update")).toHaveLength(1);
    expect(m.text("[data-generator] [data-field=generator-time]")).toBe("2026-12-16 10:02");
    await click(m, "[data-action=generator-delete]");
    expect(b.callsOf("generator_delete")).toEqual([{ id: "g1" }]);
    expect(names(m)).toEqual([]);
    expect(m.text("[data-field=generators] .vx-note")).toBe(T.appGeneratorsEmpty);
    expect(b.callsOf("generator_list").length).toBe(lists + 2);
    await m.unmount();
  });
});
