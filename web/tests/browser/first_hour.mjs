// A new user's first hour with the studio, through the real program on a
// fresh data home: a template opened by one click, connections drawn again
// after a reload with the template and with a saved workflow open, the speech
// card's text and the CosyVoice chain's text typed in the inspector, a
// refused run's text gone once the graph is fixed, a partly
// present model naming its missing files, a long pre-run refusal below the
// toolbar, a template whose models are all in place still not ready while
// its worker programs are missing (and refused before the run, naming them),
// every built-in template laid out without covering cards and fitted into
// view, a saved graph reopened after a run with its cards clear of each
// other, a card's failure text clear of the card below, the registry's
// sample plugin listed and installed, the worker programs named, the account
// page, and a page load without a failed request (no update check without an
// update address, no refused /favicon.ico). A screenshot per case in --out.
// Usage: node first_hour.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, gone, invokeIn, patience, runBrowserTest, steady, waitFor, waitText } from "./harness.mjs";
import { cardBoxes, checksSettled, covering, doc, openFlow, openSaved, placeModelFiles, select, tab } from "./setups.mjs";

const TEXT = {
  restored: "已恢复上次未保存的工作流",
  required: "必填输入「文本」既没连线也没填参数",
  missingFiles: "缺少文件：",
  installed: "已安装",
  notConfigured: "此版本未配置更新地址，不检查更新",
};

const edges = (page) => page.locator(".react-flow__edge").count();
const cards = (page) => page.locator(".react-flow__node").count();
const box = (page, sel) => page.locator(sel).first().boundingBox();

async function waitCount(what, count, want) {
  await waitFor(what, async () => {
    const n = await count();
    return { ok: n === want, value: n };
  });
}

await runBrowserTest("first_hour", async ({ page, url, home }) => {
  page.on("dialog", (d) => void d.accept());
  const data = home.env.VEXLUME_HOME;
  // Every request the page makes and every answer it gets, for the noise case.
  const answers = [];
  page.on("response", (r) => answers.push({ path: new URL(r.url()).pathname, status: r.status() }));
  await page.goto(url);
  await openFlow(page);
  const templates = await invokeIn(page, "flow_list_templates");
  const t2i = templates.find((t) => t.id === "t2i");

  return [
    { name: "no-failed-requests", body: async () => {
      // The first load: nothing refused, no update check in a build without an update address.
      const failed = answers.filter((a) => a.status >= 400);
      check(failed.length === 0, `failed requests ${JSON.stringify(failed)}`);
      check(!answers.some((a) => a.path.endsWith("/update_check")), "no update check should be sent");
      await page.getByRole("link", { name: "设置" }).click();
      await waitText(page, "[data-section=update] [data-field=check-status]", TEXT.notConfigured);
      await page.getByRole("link", { name: "工作流" }).click();
    } },
    { name: "template-one-click", body: async () => {
      await tab(page, "templates");
      await page.locator('[data-template="t2i"]').click();
      await waitCount("the template's cards", () => cards(page), t2i.nodes.length);
      await waitCount("the template's connections", () => edges(page), t2i.edges.length);
    } },
    { name: "connections-after-reload", body: async () => {
      await waitFor("the working graph should reach the program", async () => {
        const w = JSON.parse((await invokeIn(page, "get_setting", { key: "flow.working" })) ?? "null");
        return { ok: w?.doc?.graph?.edges?.length === t2i.edges.length, value: w?.doc?.graph?.edges?.length };
      });
      await page.reload();
      await openFlow(page);
      await waitText(page, "[data-field=flow-status]", TEXT.restored);
      await waitCount("the restored cards", () => cards(page), t2i.nodes.length);
      await waitCount("the restored connections", () => edges(page), t2i.edges.length);
      // A saved workflow open at the reload comes back with its connections too.
      const saved = doc([{ id: "a", type: "core:audio" }, { id: "b", type: "core:preview" }], [["a", "audio", "b", "value"]]);
      await openSaved(page, "连线", saved);
      await waitCount("the saved connection", () => edges(page), 1);
      await page.reload();
      await openFlow(page);
      await waitFor("the saved workflow back", async () => {
        const name = await page.locator("[data-field=graph-name]").inputValue().catch(() => "");
        return { ok: name === "连线" && (await cards(page)) === 2, value: name };
      });
      await waitCount("its connection after the reload", () => edges(page), 1);
    } },
    { name: "speech-card-text", body: async () => {
      await page.locator("[data-action=new]").click();
      await waitCount("an empty canvas", () => cards(page), 0);
      await page.locator('[data-palette-type="tts:tts.synthesize"]').dblclick();
      const card = page.locator('.vx-node[data-node-type="tts:tts.synthesize"]');
      const id = await card.getAttribute("data-node-id", { timeout: patience });
      await select(page, id);
      await waitFor("the check should ask for the text", async () => {
        const t = await page.locator("[data-field=node-issue]").allTextContents();
        return { ok: t.includes(TEXT.required), value: t };
      });
      await page.locator(`[data-inspect="${id}"] [data-param=text] textarea`).fill("你好，世界");
      await waitFor("the typed text satisfies the check", async () => {
        const t = await page.locator("[data-field=node-issue]").allTextContents();
        return { ok: !t.includes(TEXT.required), value: t };
      });
      await waitText(page, `.vx-node[data-node-id="${id}"] [data-param-value=text] dd`, "你好，世界");
      const issues = await invokeIn(page, "flow_validate", {
        graph: { nodes: [{ id, type: "tts:tts.synthesize", params: { text: "你好，世界" }, enabled: true, retries: 0, timeout_ms: null }], edges: [] },
      });
      check(!issues.some((i) => i.message === TEXT.required), `the back end's check ${JSON.stringify(issues)}`);
    } },
    { name: "refusal-goes-with-the-fix", body: async () => {
      // A refusal is about the graph it refused: fixing the graph takes it away, below the toolbar and in the log.
      await page.locator("[data-action=new]").click();
      await waitCount("an empty canvas", () => cards(page), 0);
      await page.locator('[data-palette-type="tts:tts.synthesize"]').dblclick();
      const id = await page.locator('.vx-node[data-node-type="tts:tts.synthesize"]').getAttribute("data-node-id", { timeout: patience });
      await checksSettled(page);
      await page.locator("[data-action=run]").click();
      await page.locator("[data-field=run-refusal]").waitFor({ timeout: patience });
      await page.locator(".vx-run-log [data-kind=error]").waitFor({ timeout: patience });
      await select(page, id);
      await page.locator(`[data-inspect="${id}"] [data-param=text] textarea`).fill("你好");
      await gone(page, "[data-field=run-refusal]");
      await gone(page, ".vx-run-log [data-kind=error]");
    } },
    { name: "cosyvoice-chain-text", body: async () => {
      await tab(page, "templates");
      await page.locator('[data-template="tts-cv"]').click();
      await page.locator('.react-flow__node[data-id="tokens"]').waitFor({ timeout: patience });
      await select(page, "tokens");
      const box = page.locator('[data-inspect="tokens"] [data-param=text] textarea');
      check(await box.inputValue() === "大家好，欢迎来到我的频道。", `the template's text: ${await box.inputValue()}`);
      await box.fill("换一句话");
      await waitText(page, '.vx-node[data-node-id="tokens"] [data-param-value=text] dd', "换一句话");
    } },
    { name: "partial-model", body: async () => {
      const list = await invokeIn(page, "flow_list_models");
      const m = list.models.find((x) => x.files.length >= 2);
      check(m, "a model of several files");
      // The first file in place at its size (sparse; any size when none is known), the others missing.
      placeModelFiles(data, list, [m.files[0]]);
      await tab(page, "models");
      await page.locator("[data-action=models-refresh]").click();
      const row = `[data-model="${m.id}"]`;
      await page.locator(`${row}[data-state=partial]`).waitFor({ timeout: patience });
      await waitText(page, `${row} [data-field=model-missing]`, TEXT.missingFiles + m.files.slice(1).map((f) => f.target).join(", "));
    } },
    { name: "refusal-below-toolbar", body: async () => {
      // The text-to-image template lacks its models here: the pre-run check refuses with the list.
      await tab(page, "templates");
      await page.locator('[data-template="t2i"]').click();
      await waitCount("the template's cards", () => cards(page), t2i.nodes.length);
      const before = { run: await box(page, "[data-action=run]"), imp: await box(page, "[data-action=package-import]") };
      await page.locator("[data-action=run]").click();
      await page.locator("[data-field=run-refusal]").waitFor({ timeout: patience });
      const run = await box(page, "[data-action=run]");
      const imp = await box(page, "[data-action=package-import]");
      const bar = await box(page, ".vx-flow-bar");
      const refusal = await box(page, "[data-field=run-refusal]");
      check(run.y === before.run.y && imp.y === before.imp.y, `the buttons moved: ${JSON.stringify({ before, run, imp })}`);
      check(refusal.y >= bar.y + bar.height - 1, `the refusal should sit below the toolbar: ${JSON.stringify({ bar, refusal })}`);
    } },
    { name: "ready-needs-the-worker-programs", body: async () => {
      // Every model of the text-to-image template in place.
      const graph = { nodes: t2i.nodes.map((n) => ({ id: n.id, type: n.type, params: n.params, enabled: true, retries: 0, timeout_ms: null })),
        edges: t2i.edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })) };
      const list = await invokeIn(page, "flow_list_models");
      const needed = (await invokeIn(page, "flow_check_graph", { graph })).models.map((m) => m.id);
      for (const m of list.models.filter((x) => needed.includes(x.id))) placeModelFiles(data, list, m.files);
      const check1 = await invokeIn(page, "flow_check_graph", { graph });
      check(check1.models_ready === check1.models_total, `models ${JSON.stringify(check1.models)}`);
      const prompt = check1.workers_missing.find((w) => w.worker === "prompt");
      check(!check1.ok && prompt, `the prompt worker should be missing: ${JSON.stringify(check1)}`);
      const where = path.join(data, "target", "release", "vexlume-prompt-worker");
      check(prompt.program === where && prompt.message === `未找到 prompt worker: ${where}（请先构建 worker/prompt-worker）`,
        `where and why: ${JSON.stringify(prompt)}`);
      // The template list says what is lacking, and the run is refused before it starts, naming the card.
      await tab(page, "models");
      await tab(page, "templates");
      const entry = page.locator('[data-template="t2i"]');
      await waitFor("the template entry should name the missing workers", async () => {
        const lines = await entry.locator("[data-field=template-missing]").allTextContents();
        return { ok: (await entry.getAttribute("data-ok")) === "false" && lines.some((l) => l.startsWith("缺少 worker 程序：") && l.includes("prompt")),
          value: lines };
      });
      await entry.click();
      await waitCount("the template's cards", () => cards(page), t2i.nodes.length);
      await page.locator("[data-action=run]").click();
      await page.locator("[data-field=run-refusal]").waitFor({ timeout: patience });
      const refusal = await page.locator("[data-field=run-refusal]").textContent();
      check(refusal.includes("运行前缺少模型或 worker 程序") && refusal.includes(prompt.message)
        && refusal.includes(`（「${prompt.node_type}」）要启动的 prompt worker 未安装`), `the refusal: ${refusal}`);
      // With the programs in place the template is ready.
      for (const w of check1.workers_missing) {
        fs.mkdirSync(path.dirname(w.program), { recursive: true });
        fs.writeFileSync(w.program, "#!/bin/sh\nexit 1\n", { mode: 0o755 });
      }
      await tab(page, "models");
      await tab(page, "templates");
      await waitFor("the template should be ready", async () => ({
        ok: (await entry.getAttribute("data-ok")) === "true", value: await entry.textContent(),
      }));
    } },
    { name: "templates-laid-out", body: async () => {
      await tab(page, "templates");
      for (const t of templates) {
        await page.locator(`[data-template="${t.id}"]`).click();
        await waitCount(`the cards of ${t.id}`, () => cards(page), t.nodes.length);
        // Moved apart and fitted: wait until the boxes rest, then look.
        const boxes = await steady(`the cards of ${t.id} at rest`, () => cardBoxes(page),
          (b) => b.length === t.nodes.length && b.every((c) => c.w > 0));
        // The pane as it is now: the status line above it comes and goes.
        const pane = await box(page, "[data-panel=canvas]");
        const over = covering(boxes);
        check(over.length === 0, `${t.id}: cards cover each other: ${over.join(", ")}`);
        const outside = boxes.filter((c) => c.x < pane.x - 1 || c.y < pane.y - 1 || c.x + c.w > pane.x + pane.width + 1
          || c.y + c.h > pane.y + pane.height + 1);
        check(outside.length === 0, `${t.id}: cards outside the pane ${JSON.stringify({ pane, outside })}`);
      }
    } },
    { name: "saved-graph-after-a-run", body: async () => {
      // A run's long output path shown on a card wraps inside it; saved and reopened, no card covers another.
      const long = path.join(data, "一段很长的文件夹名字".repeat(6), "the-first-take-of-the-voice-recording.txt");
      fs.mkdirSync(path.dirname(long), { recursive: true });
      fs.writeFileSync(long, "x");
      const d = doc([{ id: "load", type: "core:audio", params: { path: long } }, { id: "show", type: "core:preview" },
        { id: "next", type: "core:preview" }], [["load", "audio", "show", "value"], ["load", "audio", "next", "value"]]);
      // Further apart than the widest a card gets.
      d.positions = { load: [40, 80], show: [520, 80], next: [1000, 80] };
      await openSaved(page, "长路径", d);
      // The preview of a sound says so rather than naming a picture.
      await waitText(page, '.vx-node[data-node-id="show"] .vx-node-title', "预览音频");
      await page.locator("[data-action=run]").click();
      // The two previews of one sound: whichever runs second is a cache hit.
      for (const id of ["show", "next"])
        await page.locator(`.vx-node[data-node-id="${id}"] [data-field=node-run]:is([data-status=succeeded], [data-status=cached])`).waitFor({ timeout: patience });
      const ran = await steady("the cards after the run", () => cardBoxes(page));
      check(covering(ran).length === 0 && ran.every((c) => c.w <= 420), `after the run: ${JSON.stringify(ran)}`);
      await page.locator("[data-action=save]").click();
      await waitFor("the saved graph should hold no measured size", async () => {
        const back = await invokeIn(page, "flow_load_graph", { name: "长路径" });
        return { ok: Object.values(back.sizes).every(([w, h]) => w === 0 && h === 0) && Object.keys(back.sizes).length === 3, value: back.sizes };
      });
      await openSaved(page, "空", doc([{ id: "x", type: "core:preview" }], []));
      await page.locator('[data-saved-graph="长路径"]').click();
      await waitCount("the reopened cards", () => cards(page), 3);
      const reopened = await steady("the reopened cards at rest", () => cardBoxes(page), (b) => b.length === 3);
      check(covering(reopened).length === 0, `reopened: ${covering(reopened).join(", ")}`);
    } },
    { name: "failure-text-clear-of-the-card-below", body: async () => {
      // A card that fails with a long text, another card right below it.
      const missing = path.join(data, "没有这个文件".repeat(8), "voice-recording-of-the-first-take.wav");
      const d = doc([{ id: "up", type: "core:audio", params: { path: missing } }, { id: "down", type: "core:preview" }],
        [["up", "audio", "down", "value"]]);
      // As far apart as the cards of the templates.
      d.positions = { up: [80, 60], down: [80, 320] };
      await openSaved(page, "失败", d);
      await page.locator("[data-action=run]").click();
      await page.locator('.vx-node[data-node-id="up"] [data-field=node-run][data-status=failed]').waitFor({ timeout: patience });
      const up = await box(page, '.react-flow__node[data-id="up"]');
      const down = await box(page, '.react-flow__node[data-id="down"]');
      check(up.y + up.height <= down.y && up.width <= 420, `the failed card reaches the next one: ${JSON.stringify({ up, down })}`);
      const full = await page.locator('.vx-node[data-node-id="up"] [data-field=node-message]').getAttribute("title");
      check(full?.includes("voice-recording-of-the-first-take.wav"), `the whole text stays at hand: ${full}`);
    } },
    { name: "registry-plugin", body: async () => {
      await tab(page, "plugins");
      const row = "[data-registry-plugin=text-tools]";
      await page.locator(row).waitFor({ timeout: patience });
      await page.locator(`${row} [data-action=registry-install]`).click();
      // The sample the program brought into this data home installs.
      await waitText(page, "li[data-plugin=text-tools] [data-field=plugin-progress]", "安装完成");
      await waitText(page, `${row} [data-field=registry-installed]`, TEXT.installed);
    } },
    { name: "worker-programs", body: async () => {
      await tab(page, "services");
      const flux = path.join(data, "target", "release", "vexlume-flux-worker");
      await waitText(page, "[data-worker-program=flux] [data-field=worker-program]", flux);
      const found = await page.locator("[data-worker-program=flux]").getAttribute("data-found");
      check(found === String(fs.existsSync(flux)), `flux found ${found}`);
      await waitText(page, "[data-worker-program=ltx2] [data-field=worker-found]", "未找到");
    } },
    { name: "account", body: async () => {
      await page.getByRole("link", { name: "账户" }).click();
      await waitText(page, "[data-page=account] [data-field=product]", "Brindlewick 栖岚作坊");
      await waitText(page, "[data-page=account] [data-field=version]", "当前 v0.1.7");
      await waitText(page, "[data-page=account] [data-field=data-home]", `当前生效：${data}`);
    } },
  ];
});
