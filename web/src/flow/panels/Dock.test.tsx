// The resource dock against a mock bridge: downloads seeded from the running
// list and followed through their events, start refusals beside the row, the
// dependency check's install with the re-check after it, services and the
// budget with the back end's texts; and in the editor, a template loaded by
// one click (asking before it replaces unsaved cards) and a package import
// that replaces the canvas and opens "本图依赖".
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { editorBackend } from "../../testing/editorBackend";
import { click, flush, mount, typeInto, wait, type Mounted } from "../../testing/render";
import { T } from "../../text/texts";
import { emptyCanvas } from "../canvas";
import { FlowEditor } from "../FlowEditor";
import { PREVIEW, TYPES } from "../../testing/flowFixtures";
import type { FlowTemplate } from "../../bridge/flowRecords";
import { forgetWorking } from "../workingGraph";
import { Dock, type DockTab } from "./Dock";
import type { GraphCheck, ModelStatusRow } from "../../bridge/panelRecords";

const ROW: ModelStatusRow = {
  id: "flux", title: "FLUX", desc: "", size_mb: 10, vram_mb: 0, state: "missing", downloadable: true, manual: null,
  missing: ["flux/a"], files: [], used_by: ["latent:latent.sample"],
};
const CHECK_MISSING: GraphCheck = {
  plugins_ok: [], workers_missing: [], models: [], models_ready: 0, models_total: 0, ok: false,
  plugins_missing: [{ node_type: "text-tools:count", plugin: "text-tools", nodes: ["n1"], status: "missing", error: null, installable: true }],
};

let live: Mounted[] = [];
afterEach(async () => {
  for (const m of live) await m.unmount();
  live = [];
  vi.restoreAllMocks();
  forgetWorking();
});

async function dock(tab: DockTab, onPluginInstalled = () => {}, setTab: (t: DockTab | null) => void = () => {}) {
  const canvas = { ...emptyCanvas(), nodes: [{ id: "n1", type: "text-tools:count", params: {}, enabled: true, retries: 0, timeout_ms: null }] };
  const m = await mount(<Dock canvas={canvas} tab={tab} setTab={setTab} onPluginInstalled={onPluginInstalled} onLoadTemplate={() => {}} />);
  live.push(m);
  return m;
}

describe("resource dock", () => {
  it("follows a download from the running list through its events and reads the list again when it closes", async () => {
    let state: ModelStatusRow["state"] = "missing";
    const b = new MockBridge()
      .on("flow_list_models", () => ({ models_root: "models", ready: 0, total: 1, models: [{ ...ROW, state }] }))
      .on("flow_list_model_downloads", () => ["flux"])
      .on("flow_download_model", () => Promise.reject("模型「FLUX」正在下载中"))
      .on("flow_cancel_model_download", () => true)
      .install();
    const m = await dock("models");
    expect(m.text("[data-model=flux] [data-field=model-progress]")).toBe(T.modelRunning);
    await click(m, "[data-model=flux] [data-action=model-download]");
    expect(m.text("[data-field=model-refusal]")).toBe("模型「FLUX」正在下载中");
    await act(async () => b.deliver("flow://model", { model_id: "flux", target: "flux/b", file_index: 2, file_count: 2, downloaded: 0, total: 0, phase: "file_done" }));
    expect(m.text("[data-field=model-progress]")).toBe("第 2/2 个文件 flux/b：完成");
    await click(m, "[data-action=model-cancel]");
    expect(b.callsOf("flow_cancel_model_download")).toEqual([{ modelId: "flux" }]);
    state = "ready";
    await act(async () => b.deliver("flow://model", { model_id: "flux", target: "", file_index: 0, file_count: 2, downloaded: 0, total: 0, phase: "done", message: "2 个文件下载完成" }));
    await flush();
    expect(m.text("[data-field=model-progress]")).toBe("2 个文件下载完成");
    expect(m.container.querySelector("[data-model=flux]")!.getAttribute("data-state")).toBe("ready");
    expect(m.container.querySelector("[data-action=model-cancel]")).toBeNull();
  });

  it("installs a missing plugin from the dependency check and checks again once it is done", async () => {
    let check = CHECK_MISSING;
    const b = new MockBridge()
      .on("flow_list_model_downloads", () => [])
      .on("flow_check_graph", () => check)
      .on("flow_install_plugin", () => null)
      .install();
    const installed = vi.fn();
    const m = await dock("deps", installed);
    await wait(300);
    expect(m.container.querySelector("[data-missing-plugin=text-tools]")).not.toBeNull();
    await click(m, "[data-action=deps-install]");
    expect(b.callsOf("flow_install_plugin")).toEqual([{ name: "text-tools" }]);
    await act(async () => b.deliver("flow://plugin", { plugin: "text-tools", phase: "extracting", downloaded: 0, total: 0 }));
    expect(m.text("[data-field=plugin-progress]")).toBe(T.pluginPhaseExtracting);
    check = { ...CHECK_MISSING, plugins_missing: [], plugins_ok: ["text-tools"], ok: true };
    await act(async () => b.deliver("flow://plugin", { plugin: "text-tools", phase: "done", downloaded: 0, total: 0, message: "安装完成" }));
    await wait(300);
    expect(installed).toHaveBeenCalledTimes(1);
    expect(b.callsOf("flow_check_graph")).toHaveLength(2);
    expect(m.text("[data-field=deps-ok]")).toBe(T.depsOk);
  });

  it("sends a missing model of the graph to the 模型 tab", async () => {
    new MockBridge()
      .on("flow_list_model_downloads", () => [])
      .on("flow_check_graph", () => ({
        ...CHECK_MISSING, plugins_missing: [], models_total: 1,
        models: [{ id: "flux", title: "FLUX", state: "missing", downloadable: true, manual: null, used_by: [], needs: [] }],
      }))
      .install();
    const setTab = vi.fn();
    const m = await dock("deps", undefined, setTab);
    await wait(300);
    expect(m.text("[data-field=deps-models]")).toBe("模型 0 / 1 就绪");
    await click(m, "[data-required-model=flux] [data-action=deps-show-model]");
    expect(setTab).toHaveBeenCalledWith("models");
  });

  it("names the worker programs, stops all services and ends a pid only after asking, showing the back end's texts", async () => {
    const refusal = "拒绝结束 PID 77：它既不是宿主登记的 worker，也不在 GPU 计算进程里。";
    const b = new MockBridge()
      .on("flow_list_model_downloads", () => [])
      .on("flow_list_services", () => ({ live: [], gpu_procs: [], workers: [
        { worker: "flux", program: "/d/target/release/vexlume-flux-worker", found: true },
        { worker: "ltx2", program: "/d/worker/ltx2-worker/target/release/vexlume-ltx2-worker", found: false },
      ] }))
      .on("flow_stop_all_services", () => 2)
      .on("flow_kill_process", () => Promise.reject(refusal))
      .install();
    const m = await dock("services");
    expect(m.text("[data-worker-program=ltx2] [data-field=worker-found]")).toBe(T.servicesWorkerMissing);
    expect(m.text("[data-worker-program=ltx2] [data-field=worker-program]")).toBe("/d/worker/ltx2-worker/target/release/vexlume-ltx2-worker");
    expect(m.text("[data-worker-program=flux] [data-field=worker-found]")).toBe(T.servicesWorkerFound);
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValue(true);
    await click(m, "[data-action=services-stop-all]");
    expect(b.callsOf("flow_stop_all_services")).toHaveLength(0);
    await click(m, "[data-action=services-stop-all]");
    expect(m.text("[data-field=services-status]")).toBe("已停止 2 个 worker");
    await typeInto(m, "[data-field=kill-pid]", "77");
    await click(m, "[data-action=kill-pid]");
    expect(ask).toHaveBeenCalledTimes(3);
    expect(b.callsOf("flow_kill_process")).toEqual([{ pid: 77 }]);
    expect(m.text("[data-field=services-status]")).toBe(refusal);
    expect(b.callsOf("flow_list_services").length).toBeGreaterThanOrEqual(3);
  });

  it("sets the budget, shows a refusal unchanged and goes back to automatic", async () => {
    const info = { name: "Fake", totalMib: 16384, usedMib: 0, autoBudgetGb: 12, overrideGb: null as number | null, budgetGb: 12, modelGb: 0 };
    const b = new MockBridge()
      .on("flow_list_model_downloads", () => [])
      .on("flow_hardware", () => info)
      .on("flow_set_vram_budget", (a) => {
        if (a!.gb === 3) return Promise.reject("显存预算 3GB 太小：低于 4GB 连激活都放不下，运行时会直接 OOM");
        return { ...info, overrideGb: a!.gb, budgetGb: (a!.gb as number | null) ?? 12 };
      })
      .install();
    const m = await dock("budget");
    await typeInto(m, "[data-field=budget-gb]", "3");
    await click(m, "[data-action=budget-set]");
    expect(m.text("[data-field=budget-error]")).toBe("显存预算 3GB 太小：低于 4GB 连激活都放不下，运行时会直接 OOM");
    await typeInto(m, "[data-field=budget-gb]", "8");
    await click(m, "[data-action=budget-set]");
    expect(m.container.querySelector("[data-field=budget-current]")!.getAttribute("data-budget")).toBe("8");
    await click(m, "[data-action=budget-auto]");
    expect(b.callsOf("flow_set_vram_budget").at(-1)).toEqual({ gb: null });
    expect(m.container.querySelector("[data-field=budget-current]")!.getAttribute("data-override")).toBe("");
  });
});

const TEMPLATE: FlowTemplate = {
  id: "tp", name: "预览模板", description: "只有预览", category: "生图", required_models: [], required_plugins: [],
  nodes: [{ id: "out", type: "core:preview", x: 300, y: 200, params: {} }, { id: "odd", type: "nope:x", x: 0, y: 0, params: {} }],
  edges: [],
};

// The editor's own back end with the template listing and a clean dependency check.
function templatesBackend() {
  const { b } = editorBackend({ types: TYPES });
  return b
    .on("flow_list_templates", () => [TEMPLATE])
    .on("flow_check_graph", () => ({ ...CHECK_MISSING, plugins_missing: [], ok: true }));
}

describe("templates and packages in the editor", () => {
  it("loads a template by one click, asking first when unsaved cards would go", async () => {
    templatesBackend();
    const m = await mount(<FlowEditor />);
    live.push(m);
    await click(m, "[data-dock-tab=templates]");
    expect(m.text("[data-template=tp] [data-field=template-count]")).toBe("2 个节点");
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    await click(m, "[data-template=tp]");
    expect(ask).not.toHaveBeenCalled();
    expect([...m.container.querySelectorAll(".vx-node")].map((e) => (e as HTMLElement).dataset.nodeId)).toEqual(["out"]);
    expect(m.text("[data-field=flow-status]")).toBe("已载入模板「预览模板」，跳过了未知类型的节点：odd");
    expect(m.container.querySelector("[data-field=dirty]")).not.toBeNull();
    await click(m, "[data-template=tp]");
    expect(ask).toHaveBeenCalledWith(T.flowDiscardConfirm);
  });

  it("imports a package into the canvas and opens 本图依赖", async () => {
    const b = templatesBackend()
      .on("plugin:dialog|open", () => "/tmp/a.vxlflow")
      .on("flow_import_package", () => ({
        name: "包", desc: "", plugins: [], models_added: [], models_total: 0,
        doc: { graph: { nodes: [{ id: "p1", type: PREVIEW.key, params: {}, enabled: true, retries: 0, timeout_ms: null }], edges: [] },
          positions: { p1: [10, 20] }, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {}, viewport: null },
      }));
    const m = await mount(<FlowEditor />);
    live.push(m);
    await click(m, "[data-action=package-import]");
    expect(b.callsOf("plugin:dialog|open")).toEqual([{ options: { filters: [{ name: "工作流包", extensions: ["vxlflow"] }] } }]);
    expect(b.callsOf("flow_import_package")).toEqual([{ path: "/tmp/a.vxlflow" }]);
    expect(m.container.querySelector("[data-panel=dock]")!.getAttribute("data-tab")).toBe("deps");
    expect(m.container.querySelector<HTMLInputElement>("[data-field=graph-name]")!.value).toBe("包");
    await wait(300);
    expect(m.text("[data-field=deps-ok]")).toBe(T.depsOk);
  });
});
