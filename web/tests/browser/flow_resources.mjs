// Browser test of the flow editor's resource dock through the real program:
// model downloads from the HTTP stand-in (a package-layer catalogue entry of
// two files, one the server does not have whose failure goes once the model
// is placed by hand, and a throttled one that is refused a second start,
// survives a page reload and is cancelled); a package whose graph needs the registry's
// example plugin, installed from "本图依赖"; a slow plugin run stopped from
// "服务" and a foreign pid refused; the VRAM budget against a fake
// nvidia-smi; package export (into the output folder unless told otherwise)
// and import; the template picker.
// Usage: node flow_resources.mjs --exe <vexlume> --standin <vexlume-http-standin>
//          --standins <workers/bin> --chromium <chromium> --out <folder>
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, invokeIn, option, patience, runBrowserTest, waitFor, waitText } from "./harness.mjs";
import { answerPrompt, doc, installSmi, png, serveHttp, slowPlugin, tab } from "./setups.mjs";

const attr = (page, sel, name) => page.locator(sel).first().getAttribute(name, { timeout: 1000 }).catch(() => null);
const waitAttr = (page, sel, name, want) => waitFor(`${sel} should have ${name}=${want}`, async () => {
  const v = await attr(page, sel, name);
  return { ok: v === want, value: v };
});

let image;
let sleeper;
let dataHome;

async function setup({ home, cleanups }) {
  const data = home.env.VEXLUME_HOME;
  dataHome = data;
  const standins = path.resolve(option("standins"));
  // Files for the model downloads: two small ones at 200 kB/s, a large one at 20 kB/s.
  const srv = path.join(home.root, "srv");
  fs.mkdirSync(srv);
  fs.writeFileSync(path.join(srv, "a.bin"), Buffer.alloc(200000, 1));
  fs.writeFileSync(path.join(srv, "b.bin"), Buffer.alloc(200000, 2));
  fs.writeFileSync(path.join(srv, "c.bin"), Buffer.alloc(4000000, 3));
  const base = await serveHttp(srv, ["a.bin", "b.bin", "c.bin"].map((f) => ({
    path: `/${f}`, file: path.join(srv, f), rate: f === "c.bin" ? 20000 : 200000,
  })), cleanups);
  const entry = (id, title, names) => ({
    id, title, files: names.map((n) => ({ target: `${id}/${n}` })),
    sources: [{ kind: "url", dest: id, urls: names.map((n) => ({ name: n, url: `${base}/${n}` })) }],
  });
  const models = path.join(data, "output", "flow", "packages", "models.json");
  fs.mkdirSync(path.dirname(models), { recursive: true });
  fs.writeFileSync(models, JSON.stringify({
    version: 1, models: [entry("pkg-two", "两文件模型", ["a.bin", "b.bin"]), entry("pkg-slow", "慢模型", ["c.bin"]),
      entry("pkg-gone", "失联模型", ["gone.bin"])],
  }));
  // The registry's example plugin is copied from this folder of the data home.
  const sample = path.join(data, "config", "samples", "text-tools");
  fs.mkdirSync(sample, { recursive: true });
  fs.writeFileSync(path.join(sample, "plugin.json"), JSON.stringify({
    name: "text-tools", version: "0.1.0", runtime: { command: [path.join(standins, "vexlume-plugin-standin")] },
    nodes: [{
      capability: "count", title: "字数统计",
      inputs: [{ name: "input", label: "文本", type: "text", required: true }],
      outputs: [{ name: "out", label: "统计", type: "json", required: true }],
    }],
  }));
  slowPlugin(data, standins);
  image = path.join(home.root, "in.png");
  fs.writeFileSync(image, png(64, 48));
  installSmi(path.join(home.root, "bin"), path.join(home.root, "smi"));
  home.env.PATH = `${path.join(home.root, "bin")}:${home.env.PATH}`;
  // A process of nobody's: the refused kill must leave it alone.
  sleeper = spawn("/bin/sleep", ["600"], { stdio: "ignore" });
  cleanups.push(() => sleeper.kill("SIGKILL"));
}

async function openFlow(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
  await page.getByRole("link", { name: "工作流" }).click();
  await page.locator("[data-page=flow]").waitFor({ timeout: patience });
}

// Every text the selector showed while `until` was false, polled.
async function watchTexts(page, sel, until, timeout = 30000) {
  const seen = new Set();
  await waitFor(`${sel} should reach its end`, async () => {
    const t = await page.locator(sel).first().textContent({ timeout: 200 }).catch(() => null);
    if (t) seen.add(t);
    return { ok: until(t), value: [...seen] };
  }, timeout);
  return [...seen];
}

// A drag from one element dropped at (x, y) inside another, as the page's
// handlers see it: one DataTransfer through dragstart, dragover and drop.
const dragDrop = (page, from, to, x, y) => page.evaluate(([f, t, dx, dy]) => {
  const dt = new DataTransfer();
  const src = document.querySelector(f);
  const dst = document.querySelector(t);
  const box = dst.getBoundingClientRect();
  const at = { clientX: box.left + dx, clientY: box.top + dy };
  src.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: dt }));
  dst.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: dt, ...at }));
  dst.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt, ...at }));
  src.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: dt }));
}, [from, to, x, y]);

const nodePlaces = (page) => page.locator(".react-flow__node").evaluateAll((els) => Object.fromEntries(els.map((e) => {
  const m = /translate\((-?[\d.]+)px, *(-?[\d.]+)px\)/.exec(e.style.transform);
  return [e.dataset.id, [Math.round(Number(m[1])), Math.round(Number(m[2]))]];
})));

await runBrowserTest("flow_resources", async ({ page, url }) => {
  page.on("dialog", (d) => void d.accept());
  await openFlow(page, url);
  const row = (id) => `[data-model="${id}"]`;
  return [
    { name: "models", body: async () => {
      await tab(page, "models");
      await waitAttr(page, row("pkg-two"), "data-state", "missing");
      check(await attr(page, row("pkg-slow"), "data-state") === "missing", "the slow model should be missing");
      await page.locator(`${row("pkg-two")} [data-action=model-download]`).click();
      const seen = await watchTexts(page, `${row("pkg-two")} [data-field=model-progress]`, (t) => t === "2 个文件下载完成");
      check(seen.some((t) => t.startsWith("第 1/2 个文件 pkg-two/a.bin")) && seen.some((t) => t.startsWith("第 2/2 个文件 pkg-two/b.bin")),
        `per-file progress should show, saw ${JSON.stringify(seen)}`);
      await waitAttr(page, row("pkg-two"), "data-state", "ready");
    } },
    { name: "download-error-gone-once-ready", body: async () => {
      // The server has no such file: the download fails; placed by hand, the ready row no longer shows the failure.
      await tab(page, "models");
      const gone = row("pkg-gone");
      await page.locator(`${gone} [data-action=model-download]`).click();
      await page.locator(`${gone} [data-field=model-progress][data-phase=error]`).waitFor({ timeout: patience });
      const file = path.join(dataHome, "models", "pkg-gone", "gone.bin");
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, "x");
      await page.locator("[data-action=models-refresh]").click();
      await waitAttr(page, gone, "data-state", "ready");
      check(await page.locator(`${gone} [data-field=model-progress]`).count() === 0, "the old failure should be gone");
    } },
    { name: "download-refused-reloaded-cancelled", body: async () => {
      await tab(page, "models");
      const slow = row("pkg-slow");
      await page.locator(`${slow} [data-action=model-download]`).click();
      await page.locator(`${slow} [data-action=model-cancel]`).waitFor({ timeout: patience });
      await page.locator(`${slow} [data-action=model-download]`).click();
      await waitText(page, `${slow} [data-field=model-refusal]`, "模型「慢模型」正在下载中");
      await page.reload();
      await page.locator("[data-page=flow]").waitFor({ timeout: patience });
      await tab(page, "models");
      await page.locator(`${slow} [data-action=model-cancel]`).waitFor({ timeout: patience });
      await page.locator(`${slow} [data-action=model-cancel]`).click();
      await waitText(page, `${slow} [data-field=model-progress]`, "下载已取消");
      check(await attr(page, slow, "data-state") !== "ready", "a cancelled model should not be ready");
    } },
    { name: "deps-install-and-package-import", body: async () => {
      const file = path.join(path.dirname(image), "needs-plugin.vxlflow");
      fs.writeFileSync(file, JSON.stringify({
        format: "vexlume.flow", version: 1, name: "需插件", doc: doc([{ id: "n1", type: "text-tools:count" }], []),
      }));
      await page.locator("[data-action=package-import]").click();
      await answerPrompt(page, "open", file);
      await waitAttr(page, "[data-panel=dock]", "data-tab", "deps");
      const missing = "[data-missing-plugin=text-tools]";
      check(await page.locator("[data-palette-type^='text-tools:']").count() === 0, "the palette should lack the plugin");
      await page.locator(`${missing} [data-action=deps-install]`).click();
      await page.locator("[data-field=deps-ok]").waitFor({ timeout: patience });
      await page.locator('[data-palette-type="text-tools:count"]').waitFor({ timeout: patience });
      await tab(page, "plugins");
      await waitText(page, "li[data-plugin=text-tools] [data-field=plugin-progress]", "安装完成");
      await waitText(page, "li[data-plugin=text-tools] [data-field=plugin-node-types]", "节点：text-tools:count");
      // A name the registry does not know: the command's refusal.
      await page.locator("[data-field=plugin-name]").fill("nope");
      await page.locator("[data-action=plugin-install]").click();
      await waitText(page, "[data-field=plugin-refusal][data-plugin=nope]",
        "注册表里没有插件「nope」—— 没有可自动获取的来源，请手工放进 plugins/nope");
    } },
    { name: "services", body: async () => {
      const graph = doc([
        { id: "src", type: "core:image", params: { path: image } }, { id: "s", type: "slow:stamp" }, { id: "out", type: "core:preview" },
      ], [["src", "image", "s", "input"], ["s", "out", "out", "value"]]).graph;
      await page.evaluate((g) => {
        void window.__VEXLUME__.invoke("flow_run", { graph: g, executionId: "svc", label: "慢", targets: null, refresh: true }).catch(() => {});
      }, graph);
      await tab(page, "services");
      await page.locator("[data-service]").first().waitFor({ timeout: patience });
      await page.locator("[data-action=services-stop-all]").click();
      await page.locator("[data-field=services-none]").waitFor({ timeout: patience });
      check((await page.locator("[data-field=services-status]").textContent()).startsWith("已停止 "), "the stop count should show");
      await page.locator("[data-field=kill-pid]").fill(String(sleeper.pid));
      await page.locator("[data-action=kill-pid]").click();
      await waitText(page, "[data-field=services-status]",
        `拒绝结束 PID ${sleeper.pid}：它既不是宿主登记的 worker，也不在 GPU 计算进程里。用 vexlume_list_services 可以看到当前可停的进程；确实要结束别的程序，请在本机任务管理器里操作。`);
      check(sleeper.exitCode === null && sleeper.signalCode === null, "the foreign process should live on");
    } },
    { name: "budget", body: async () => {
      await tab(page, "budget");
      const set = async (v) => {
        await page.locator("[data-field=budget-gb]").fill(v);
        await page.locator("[data-action=budget-set]").click();
      };
      await set("3");
      await waitText(page, "[data-field=budget-error]", "显存预算 3GB 太小：低于 4GB 连激活都放不下，运行时会直接 OOM");
      await set("99");
      await waitFor("the ceiling refusal", async () => {
        const t = await page.locator("[data-field=budget-error]").textContent({ timeout: 500 }).catch(() => "");
        return { ok: t.startsWith("显存预算 99GB 超过本机安全上限"), value: t };
      });
      await set("8");
      await waitAttr(page, "[data-field=budget-current]", "data-override", "8");
      check(await attr(page, "[data-field=budget-current]", "data-budget") === "8", "8 should be the budget");
      check((await invokeIn(page, "flow_hardware")).budgetGb === 8, "the back end should hold 8");
      await page.locator("[data-action=budget-auto]").click();
      await waitAttr(page, "[data-field=budget-current]", "data-override", "");
      check((await invokeIn(page, "flow_hardware")).overrideGb === null, "automatic should clear the override");
    } },
    { name: "templates", body: async () => {
      await tab(page, "templates");
      const list = await invokeIn(page, "flow_list_templates");
      await page.locator("[data-template]").nth(list.length - 1).waitFor({ timeout: patience });
      const groups = await page.locator("[data-template-group]").evaluateAll((els) => els.map((e) => e.dataset.templateGroup));
      check(JSON.stringify(groups) === JSON.stringify(["人设", "生图", "视频", "音频", "口型"]), `groups ${groups}`);
      for (const t of list) {
        const entry = `[data-template="${t.id}"]`;
        check(await page.locator(`${entry} [data-field=template-name]`).textContent() === t.name, `name of ${t.id}`);
        check(await page.locator(`${entry} [data-field=template-count]`).textContent() === `${t.nodes.length} 个节点`, `count of ${t.id}`);
        check(await attr(page, entry, "title") === t.description, `tooltip of ${t.id}`);
      }
      // The text-to-image template needs the image models, absent here.
      await waitFor("t2i should name a missing model", async () => {
        const t = await page.locator('[data-template="t2i"] [data-field=template-missing]').allTextContents();
        return { ok: t.some((x) => x.startsWith("缺少模型：")), value: t };
      });
      const t2i = list.find((t) => t.id === "t2i");
      await page.locator('[data-template="t2i"]').click();
      // At its places, or right of and below them where cards were moved apart.
      const want = Object.fromEntries(t2i.nodes.map((n) => [n.id, [Math.round(n.x), Math.round(n.y)]]));
      const first = t2i.nodes.reduce((a, n) => (n.x < a.x || (n.x === a.x && n.y < a.y) ? n : a)).id;
      await waitFor("the template at its places", async () => {
        const got = await nodePlaces(page);
        const ids = Object.keys(want);
        const ok = Object.keys(got).length === ids.length && ids.every((id) => got[id] && got[id][0] >= want[id][0]
          && got[id][1] >= want[id][1]) && JSON.stringify(got[first]) === JSON.stringify(want[first]);
        return { ok, value: got };
      });
      // The loaded template was fitted into view: the drop point in the graph's own coordinates. The
      // view follows the cards while they grow with their checks' lines, so it is read once at rest.
      const readView = () => page.locator(".react-flow__viewport").evaluate((e) => {
        const m = new DOMMatrix(getComputedStyle(e).transform);
        return { x: m.e, y: m.f, zoom: m.a };
      });
      let view;
      await waitFor("the loaded template's view at rest", async () => {
        const before = await readView();
        await page.waitForTimeout(500);
        view = await readView();
        return { ok: JSON.stringify(before) === JSON.stringify(view), value: view };
      });
      const at = [(200 - view.x) / view.zoom, (150 - view.y) / view.zoom];
      await dragDrop(page, '[data-template="t2i"]', "[data-panel=canvas]", 200, 150);
      await waitFor("the dropped template's top left at the drop point", async () => {
        const got = Object.values(await nodePlaces(page));
        const corner = [Math.min(...got.map((p) => p[0])), Math.min(...got.map((p) => p[1]))];
        return { ok: got.length === t2i.nodes.length && Math.abs(corner[0] - at[0]) <= 2 && Math.abs(corner[1] - at[1]) <= 2,
                 value: { corner, at } };
      });
    } },
    { name: "package-roundtrip", body: async () => {
      // The canvas holds the dropped template: export it, clear, import it back.
      await page.locator("[data-field=graph-name]").fill("往返");
      const before = await nodePlaces(page);
      // A name of another type is refused in the dialog, naming the type it takes.
      await page.locator("[data-action=package-export]").click();
      const dialog = page.locator("[data-vexlume-dialog=save]");
      await dialog.locator("[data-role=path]").fill("往返.txt");
      await dialog.locator("[data-action=ok]").click();
      await waitText(page, "[data-vexlume-dialog=save] [data-role=error]", "文件类型不符合：往返.txt（应为 .vxlflow）");
      await dialog.locator("[data-action=cancel]").click();
      await dialog.waitFor({ state: "detached", timeout: patience });
      // The dialog suggests the output folder; a relative answer lands there too, and the status says where.
      await page.locator("[data-action=package-export]").click();
      const suggested = await answerPrompt(page, "save", "包/往返.vxlflow");
      const output = path.join(dataHome, "output");
      check(suggested === path.join(output, "往返.vxlflow"), `the suggested path should be in the output folder, got ${suggested}`);
      await waitText(page, "[data-field=flow-status]", `已导出：${path.join(output, "包", "往返.vxlflow")}`);
      check(fs.existsSync(path.join(output, "包", "往返.vxlflow")), "the package should be in the output folder");
      const file = path.join(path.dirname(image), "往返.vxlflow");
      await page.locator("[data-action=package-export]").click();
      await answerPrompt(page, "save", file);
      await waitText(page, "[data-field=flow-status]", `已导出：${file}`);
      await page.locator("[data-action=new]").click();
      await waitFor("an empty canvas", async () => ({ ok: (await page.locator(".react-flow__node").count()) === 0, value: null }));
      await tab(page, "models");
      await page.locator("[data-action=package-import]").click();
      await answerPrompt(page, "open", file);
      await waitAttr(page, "[data-panel=dock]", "data-tab", "deps");
      await waitFor("the imported document", async () => {
        const got = await nodePlaces(page);
        return { ok: JSON.stringify(got) === JSON.stringify(before), value: got };
      });
      // A file that is not a package: the command's text, unchanged.
      const junk = path.join(path.dirname(image), "junk.vxlflow");
      fs.writeFileSync(junk, "not a package");
      const refusal = await page.evaluate((p) => window.__VEXLUME__.invoke("flow_import_package", { path: p })
        .then(() => null, (e) => String(e?.message ?? e)), junk);
      check(refusal, "a junk file should be refused");
      await page.locator("[data-action=package-import]").click();
      await answerPrompt(page, "open", junk);
      await waitText(page, "[data-field=flow-status]", refusal);
    } },
  ];
}, { setup });
