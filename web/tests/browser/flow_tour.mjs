// The flow editor as a new user meets it, through the real program: leaving
// the page and coming back, the question before a save replaces a workflow,
// the reason for a refused connection, the selected card's look, empty and
// unknown results (the empty canvas's run refused), a deleted card brought
// back with Ctrl+Z and 撤销, the file dialog keeping the keyboard (Tab,
// Escape, Enter), bounded number entries, picking a card from the issue
// list, 200 placed cards on 200 spots, labels that do not wrap, a resized
// card's frame following its content, Chinese
// canvas tooltips, panels at 1024 and 800 px (the fold button clear of a
// scrolled panel's lines), a restart that brings the
// unsaved graph back, and a data folder chosen in 设置 taking effect under
// scripts/run. Each case leaves a screenshot in --out.
// Usage: node flow_tour.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  callsOf, check, countCalls, gone, invokeIn, launchChromium, option, patience, startProgram, stopProgram, testHome, waitFor, waitText,
} from "./harness.mjs";
import { doc, newDoc, openFlow, openSaved, place, select } from "./setups.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptsRun = path.resolve(here, "../../../scripts/run");

const TEXT = {
  overwrite: (n) => `已有名为「${n}」的工作流，要覆盖它吗？`,
  mismatch: (a, ap, u, b, bp, v) => `类型不匹配：${a}「${ap}」是 ${u}，接不到 ${b}「${bp}」的 ${v}`,
  empty: "画布是空的：双击或拖动左侧的节点放到画布上",
  emptyRun: "没有开始运行：画布是空的，先双击或拖动左侧的节点放到画布上",
  notPackage: "包解析失败（不是有效的 .vxlflow）: 包里缺少「format」这一项",
  unknownTotal: "预计总耗时：未知",
  restored: "已恢复上次未保存的工作流",
  unsaved: "未保存",
  tooltips: ["放大", "缩小", "适应画布", "锁定或解锁画布"],
  current: "当前生效：",
  default: "默认位置：",
  saved: "已保存，重启应用后生效（新目录下需要重新下载模型，旧目录不会被自动迁移）",
};

const nodeEl = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const status = (page) => page.locator("[data-field=flow-status]").textContent({ timeout: 1000 }).catch(() => null);

async function drop(page, key, x, y) {
  const before = await page.locator(`.vx-node[data-node-type="${key}"]`).count();
  await page.locator(`[data-palette-type="${key}"]`).dragTo(page.locator("[data-panel=canvas]"), { targetPosition: { x, y } });
  const card = page.locator(`.vx-node[data-node-type="${key}"]`).nth(before);
  await card.waitFor({ timeout: patience });
  return card.getAttribute("data-node-id");
}

const centre = async (loc) => {
  const b = await loc.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

// The places of all cards, from React Flow's transforms.
const cardSpots = (page) => page.locator(".react-flow__node").evaluateAll((els) => els.map((e) => {
  const m = e.style.transform.match(/translate\((-?[\d.]+)px,\s*(-?[\d.]+)px\)/);
  return [Number(m[1]), Number(m[2])];
}));

function dataHomeLine(output) {
  return output.match(/data home: (.*)/)?.[1]?.trim() ?? null;
}

async function main() {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  fs.mkdirSync(out, { recursive: true });

  const home = testHome();
  let program = startProgram(exe, home.env);
  let browser;
  const pageErrors = [];
  const failed = [];
  let passed = 0;
  // Dialogs are answered from this queue (true: accept) and their texts kept.
  const answers = [];
  const dialogs = [];
  try {
    browser = await launchChromium(chromiumPath);
    let page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    const watch = async (p) => {
      p.on("pageerror", (e) => pageErrors.push(String(e)));
      p.on("dialog", (d) => {
        dialogs.push(d.message());
        void ((answers.length ? answers.shift() : true) ? d.accept() : d.dismiss());
      });
      await countCalls(p);
    };
    await watch(page);
    await page.goto(await program.url);
    await openFlow(page);
    const types = await invokeIn(page, "flow_list_node_types");
    const byTitle = (t) => types.find((x) => x.title === t);
    const image = byTitle("加载图像");
    const tts = byTitle("语音合成");
    const prompt = types.find((t) => t.key === "prompt:text.optimize");
    const dilate = types.find((t) => t.key === "mask:mask.dilate");
    const sampler = byTitle("采样器");

    const cases = [];
    const test = (name, body) => cases.push({ name, body });

    test("leave-and-return", async () => {
      await newDoc(page);
      const a = await place(page, image.key);
      const b = await place(page, tts.key);
      await page.getByRole("link", { name: "设置" }).click();
      await page.locator("[data-page=settings]").waitFor({ timeout: patience });
      check((await page.locator(".react-flow__node").count()) === 0, "the settings page should show no canvas");
      await openFlow(page);
      await nodeEl(page, a).waitFor({ timeout: patience });
      await nodeEl(page, b).waitFor({ timeout: patience });
      check((await page.locator(".react-flow__node").count()) === 2, "both cards should be back");
      await waitText(page, "[data-field=dirty]", TEXT.unsaved);
    });

    test("refused-connection", async () => {
      await newDoc(page);
      const a = await drop(page, image.key, 120, 120);
      const b = await drop(page, tts.key, 520, 320);
      const from = await centre(nodeEl(page, a).locator('.react-flow__handle.source[data-handleid="image"]'));
      const to = await centre(nodeEl(page, b).locator('.react-flow__handle.target[data-handleid="text"]'));
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 6 });
      await page.mouse.move(to.x, to.y, { steps: 6 });
      await page.mouse.up();
      const outPort = image.outputs.find((p) => p.name === "image");
      const inPort = tts.inputs.find((p) => p.name === "text");
      const want = TEXT.mismatch(image.title, outPort.label, outPort.type, tts.title, inPort.label, inPort.type);
      await waitText(page, "[data-field=flow-status].vx-error", want);
      check((await page.locator(".react-flow__edge").count()) === 0, "the refused edge must not be drawn");
      // The next action clears the message.
      await place(page, prompt.key);
      check((await status(page)) === null, "the status should clear when the next action starts");
    });

    test("selected-card", async () => {
      await newDoc(page);
      const a = await drop(page, prompt.key, 120, 120);
      const b = await drop(page, prompt.key, 520, 120);
      await select(page, a);
      const look = (id) => nodeEl(page, id).locator(".vx-node").evaluate((e) => {
        const s = getComputedStyle(e);
        return { border: s.borderTopColor, shadow: s.boxShadow };
      });
      const on = await look(a);
      const off = await look(b);
      check(on.shadow !== "none" && off.shadow === "none", `only the selected card has the ring: ${JSON.stringify([on, off])}`);
      check(on.border !== off.border, `the selected card's border should differ: ${JSON.stringify([on, off])}`);
    });

    test("overwrite-question", async () => {
      await newDoc(page);
      await place(page, prompt.key);
      await page.locator("[data-field=graph-name]").fill("覆盖测试");
      await page.locator("[data-action=save]").click();
      await page.locator('[data-saved-graph="覆盖测试"]').waitFor({ timeout: patience });
      const file = (await status(page)).replace(/^已保存：/, "");
      const saved = () => JSON.parse(fs.readFileSync(file, "utf8")).graph.nodes.map((n) => n.type);
      check(fs.existsSync(file), `no saved file at ${file}`);
      await newDoc(page);
      await place(page, tts.key);
      await page.locator("[data-field=graph-name]").fill("覆盖测试");
      dialogs.length = 0;
      answers.push(false);
      const saves = await callsOf(page, "flow_save_graph");
      check(saves >= 1, `the first save counted as ${saves}`);
      await page.locator("[data-action=save]").click();
      await waitFor("the overwrite question", async () => ({ ok: dialogs.length === 1, value: dialogs }));
      check(dialogs[0] === TEXT.overwrite("覆盖测试"), `question: ${dialogs[0]}`);
      check((await callsOf(page, "flow_save_graph")) === saves, "a refused overwrite was sent");
      check(JSON.stringify(saved()) === JSON.stringify([prompt.key]), "a refused overwrite must leave the file alone");
      answers.push(true);
      await page.locator("[data-action=save]").click();
      await waitFor("the accepted overwrite", async () => {
        const s = saved();
        return { ok: JSON.stringify(s) === JSON.stringify([tts.key]), value: s };
      });
    });

    test("empty-and-unknown", async () => {
      await newDoc(page);
      await waitText(page, "[data-field=issues-summary]", TEXT.empty);
      check((await page.locator("[data-field=estimate-total]").count()) === 0, "an empty canvas has no total");
      // Its run, which the check refuses, does not start; the log says why.
      const runs = await callsOf(page, "flow_run");
      await page.locator("[data-action=run]").click();
      await waitText(page, "[data-field=run-refusal]", TEXT.emptyRun);
      const logged = await page.locator("[data-panel=run-log] li").allTextContents();
      check(JSON.stringify(logged) === JSON.stringify([TEXT.emptyRun]), `the run log: ${JSON.stringify(logged)}`);
      check((await callsOf(page, "flow_run")) === runs, "the empty canvas was sent to run");
      await place(page, prompt.key);
      await waitText(page, "[data-field=estimate-total]", TEXT.unknownTotal);
    });

    test("delete-and-undo", async () => {
      // A loader wired into a widened card wired into another: the middle one goes and comes back.
      const d = doc([{ id: "pic", type: image.key, params: { path: "/m/a.png" } },
        { id: "grow", type: dilate.key, params: { radius: 9 } }, { id: "more", type: dilate.key }],
      [["pic", "image", "grow", "mask"], ["grow", "mask", "more", "mask"]]);
      await openSaved(page, "撤销删除", d);
      const undo = page.locator("[data-action=undo-delete]");
      check(await undo.isDisabled(), "撤销 is offered before anything was deleted");
      const edges = () => page.locator(".react-flow__edge").evaluateAll((els) => els.map((e) => e.dataset.id).sort());
      const wired = await edges();
      check(wired.length === 2, `the edges before: ${JSON.stringify(wired)}`);
      const radius = '.vx-node[data-node-id="grow"] [data-param-value="radius"] dd';
      for (const how of ["Control+z", "button"]) {
        await select(page, "grow");
        await page.keyboard.press("Delete");
        await gone(page, '.react-flow__node[data-id="grow"]');
        check((await edges()).length === 0, `${how}: the card's edges stay after it`);
        if (how === "button") await undo.click();
        else await page.keyboard.press(how);
        await waitText(page, radius, "9");
        await waitFor(`${how}: the edges back`, async () => {
          const v = await edges();
          return { ok: JSON.stringify(v) === JSON.stringify(wired), value: v };
        });
        await page.locator('.react-flow__node.selected[data-id="grow"]').waitFor({ timeout: patience });
      }
      check(await undo.isDisabled(), "撤销 is still offered with nothing left to undo");
    });

    test("file-dialog-keys", async () => {
      await newDoc(page);
      const prompt = page.locator("[data-vexlume-dialog=open]");
      const focused = () => page.evaluate(() => {
        const e = document.activeElement;
        return e?.dataset.role ?? e?.dataset.action ?? e?.tagName;
      });
      await page.locator("[data-action=package-import]").click();
      await prompt.waitFor({ timeout: patience });
      // Tab and Shift+Tab go round the dialog, never to the page behind it.
      const round = [];
      for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        round.push(await focused());
      }
      check(JSON.stringify(round) === JSON.stringify(["cancel", "ok", "path", "ok", "cancel"]), `focus went ${JSON.stringify(round)}`);
      // With focus on the page under it, Escape still closes it, and focus goes back to the button.
      await prompt.click({ position: { x: 5, y: 5 } });
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press("Escape");
      await prompt.waitFor({ state: "detached", timeout: patience });
      check((await focused()) === "package-import", `focus after Escape on ${await focused()}`);
      // Enter submits a path typed in the box: the package's fault is said in words, the reader's after.
      const file = path.join(home.root, "不是包.vxlflow");
      fs.writeFileSync(file, "{}");
      const imports = await callsOf(page, "flow_import_package");
      await page.locator("[data-action=package-import]").click();
      await prompt.waitFor({ timeout: patience });
      await page.keyboard.type(file);
      await page.keyboard.press("Enter");
      await prompt.waitFor({ state: "detached", timeout: patience });
      check((await callsOf(page, "flow_import_package")) === imports + 1, "Enter sent no import");
      const said = await waitFor("the import's failure", async () => {
        const v = await status(page);
        return { ok: v !== null, value: v };
      });
      check(said.startsWith(TEXT.notPackage) && said.includes("missing field `format`"), `the import's failure: ${said}`);
    });

    test("number-bounds", async () => {
      await newDoc(page);
      const id = await place(page, dilate.key);
      const box = page.locator(`[data-inspect="${id}"] [data-param=radius] input`);
      for (const [typed, why] of [["-5", `不能小于 ${dilate.params.properties.radius.minimum}`], ["999", `不能大于 ${dilate.params.properties.radius.maximum}`]]) {
        await box.fill(typed);
        await waitText(page, `[data-inspect="${id}"] [data-param=radius] [data-field=param-error]`, why);
        await waitText(page, `.vx-node[data-node-id="${id}"] [data-param-value="radius"] dd`, String(dilate.params.properties.radius.default));
      }
      await box.fill("7");
      await waitText(page, `.vx-node[data-node-id="${id}"] [data-param-value="radius"] dd`, "7");
    });

    test("expand-offered-and-issue-pick", async () => {
      await newDoc(page);
      const a = await drop(page, tts.key, 120, 120);
      const b = await drop(page, prompt.key, 620, 120);
      await select(page, b);
      check((await page.locator("[data-action=inspect-expand]").count()) === 0, "a card that does not expand offers no expansion");
      check((await nodeEl(page, b).locator("[data-action=expand]").count()) === 0, "nor on the card");
      await select(page, a);
      check((await page.locator("[data-action=inspect-expand]").count()) === 1, "the speech card expands");
      // Pick the prompt card from the issue list.
      await page.locator(".react-flow__pane").click({ position: { x: 400, y: 600 } });
      const issue = page.locator(`[data-field=issue][data-node="${b}"]`).first();
      await issue.waitFor({ timeout: patience });
      await issue.click();
      await page.locator(`.react-flow__node.selected[data-id="${b}"]`).waitFor({ timeout: patience });
      await page.locator(`[data-inspect="${b}"]`).waitFor({ timeout: patience });
    });

    test("labels-and-tooltips", async () => {
      await newDoc(page);
      const id = await place(page, image.key);
      await select(page, id);
      const long = "/home/用户/素材/一个很长很长的文件夹名字/再一层/还有一层/最后的图片文件名字也很长.png";
      await page.locator(`[data-inspect="${id}"] [data-param=path] input`).fill(long);
      await waitText(page, `.vx-node[data-node-id="${id}"] [data-param-value="path"] dd`, long);
      // The lines each label's text takes (its text nodes only, not the port handles).
      const lines = await nodeEl(page, id).locator("dt, .vx-port, .vx-node-title").evaluateAll((els) => els.map((e) => {
        const tops = new Set();
        for (const t of e.childNodes) {
          if (t.nodeType !== Node.TEXT_NODE || !t.textContent.trim()) continue;
          const r = document.createRange();
          r.selectNodeContents(t);
          for (const x of r.getClientRects()) tops.add(Math.round(x.top));
        }
        return [e.textContent, tops.size];
      }));
      const wrapped = lines.filter(([, n]) => n > 1);
      check(lines.length > 0 && wrapped.length === 0, `labels wrap: ${JSON.stringify(wrapped)}`);
      const width = await nodeEl(page, id).evaluate((e) => e.getBoundingClientRect().width);
      check(width < 420, `a long value should wrap inside the card, which is ${width} px wide`);
      const titles = await page.locator(".react-flow__controls button").evaluateAll((els) => els.map((e) => e.title));
      check(JSON.stringify(titles) === JSON.stringify(TEXT.tooltips), `canvas control tooltips: ${titles}`);
    });

    test("resized-card-grows", async () => {
      await newDoc(page);
      const id = await place(page, image.key);
      await select(page, id);
      const grip = await centre(nodeEl(page, id).locator(".react-flow__resize-control.handle.bottom.right"));
      await page.mouse.move(grip.x, grip.y);
      await page.mouse.down();
      await page.mouse.move(grip.x + 40, grip.y + 30, { steps: 6 });
      await page.mouse.up();
      const frame = () => nodeEl(page, id).evaluate((e) => {
        const card = e.querySelector(".vx-node");
        return { outer: Math.round(e.getBoundingClientRect().height), frame: Math.round(card.getBoundingClientRect().height),
                 content: card.scrollHeight, inner: card.clientHeight };
      });
      const resized = await frame();
      // What the card shows after the resize makes it taller: the frame goes with it.
      const long = "/很长的路径/".repeat(12) + "图片.png";
      await page.locator(`[data-inspect="${id}"] [data-param=path] input`).fill(long);
      await waitText(page, `.vx-node[data-node-id="${id}"] [data-param-value="path"] dd`, long);
      const grown = await waitFor("the selected card's frame to take its new height", async () => {
        const v = await frame();
        return { ok: v.frame > resized.frame && v.content <= v.inner + 1 && Math.abs(v.outer - v.frame) <= 1, value: v };
      });
      check(grown.frame > resized.frame, `frame ${JSON.stringify([resized, grown])}`);
    });

    test("two-hundred-cards", async () => {
      await newDoc(page);
      for (let i = 0; i < 200; i++) await page.locator(`[data-palette-type="${prompt.key}"]`).dblclick();
      await waitFor("200 cards", async () => {
        const n = await page.locator(".react-flow__node").count();
        return { ok: n === 200, value: n };
      }, 30000);
      const spots = await cardSpots(page);
      const clash = [];
      for (let i = 0; i < spots.length; i++) for (let j = i + 1; j < spots.length; j++) {
        if (Math.abs(spots[i][0] - spots[j][0]) < 16 && Math.abs(spots[i][1] - spots[j][1]) < 16) clash.push([i, j]);
      }
      check(clash.length === 0, `cards on one spot: ${JSON.stringify(clash.slice(0, 5))}`);
      await page.locator(".react-flow__controls-fitview").click();
      await page.waitForTimeout(300);
    });

    test("panels", async () => {
      await newDoc(page);
      const width = (sel) => page.locator(sel).evaluate((e) => e.getBoundingClientRect().width);
      // Dragging the palette's edge widens it, never past the canvas's half.
      const before = await width("[data-side=palette]");
      const grip = await centre(page.locator("[data-action=resize-palette]"));
      await page.mouse.move(grip.x, grip.y);
      await page.mouse.down();
      await page.mouse.move(grip.x + 60, grip.y, { steps: 5 });
      await page.mouse.up();
      const after = await width("[data-side=palette]");
      check(Math.abs(after - before - 60) <= 2, `the palette should follow the drag: ${before} -> ${after}`);
      await page.mouse.move(grip.x + 60, grip.y);
      await page.mouse.down();
      await page.mouse.move(grip.x + 1200, grip.y, { steps: 5 });
      await page.mouse.up();
      check((await width("[data-panel=canvas]")) >= 800 - 1, "the canvas keeps half of 1600 px after a wide drag");

      await page.setViewportSize({ width: 1024, height: 768 });
      const id = await place(page, sampler.key);
      await select(page, id);
      const canvasW = await width("[data-panel=canvas]");
      check(canvasW >= 512, `the canvas should keep half of 1024 px, has ${canvasW}`);
      for (const head of ["issues", "queue"]) {
        const b = await page.locator(`[data-panel=${head}] .vx-section-head`).boundingBox();
        check(b && b.y + b.height <= 768, `the ${head} heading should be in sight: ${JSON.stringify(b)}`);
      }
      // Scrolled, the side panel's fold button covers none of its lines.
      await page.locator("[data-side=side] .vx-side-body").evaluate((e) => e.scrollTo(0, 80));
      const toggle = await page.locator("[data-action=collapse-side]").boundingBox();
      const body = await page.locator("[data-side=side] .vx-side-body").boundingBox();
      check(toggle.y + toggle.height <= body.y + 1, `the fold button should sit above the body: ${JSON.stringify({ toggle, body })}`);
      await page.screenshot({ path: path.join(out, "flow-tour-panels-1024-open.png") });
      await page.locator("[data-action=collapse-palette]").click();
      await page.locator("[data-action=collapse-side]").click();
      const folded = await width("[data-panel=canvas]");
      check(folded >= 1024 - 2 * 30, `with both panels folded the canvas should fill the width, has ${folded}`);
      await page.screenshot({ path: path.join(out, "flow-tour-panels-1024-folded.png") });
      await page.locator("[data-action=expand-palette]").click();
      await page.locator("[data-action=expand-side]").click();
      await page.setViewportSize({ width: 800, height: 600 });
      const small = await width("[data-panel=canvas]");
      check(small >= 400, `at 800 px the canvas should keep half, has ${small}`);
      await page.screenshot({ path: path.join(out, "flow-tour-panels-800.png") });
      await page.setViewportSize({ width: 1600, height: 1000 });
    });

    test("restart-brings-back", async () => {
      await newDoc(page);
      const id = await place(page, tts.key);
      await page.locator("[data-field=graph-name]").fill("重启前");
      await waitFor("the working graph should reach the program", async () => {
        const v = await invokeIn(page, "get_setting", { key: "flow.working" });
        const w = v && JSON.parse(v);
        return { ok: !!w && w.name === "重启前" && w.doc.graph.nodes.some((n) => n.id === id), value: w?.name };
      });
      await page.close();
      await stopProgram(program.child);
      program = startProgram(exe, home.env);
      page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
      await watch(page);
      await page.goto(await program.url);
      await openFlow(page);
      await nodeEl(page, id).waitFor({ timeout: patience });
      await waitText(page, "[data-field=flow-status]", TEXT.restored);
      check((await page.locator("[data-field=graph-name]").inputValue()) === "重启前", "the name should come back");
      await waitText(page, "[data-field=dirty]", TEXT.unsaved);
    });

    // Started through scripts/run (its set-up skipped) without VEXLUME_HOME:
    // the program's own default, then the folder stored in 设置 after a restart.
    test("data-home-under-run", async () => {
      await page.close();
      await stopProgram(program.child);
      const run = testHome();
      delete run.env.VEXLUME_HOME;
      run.env.VEXLUME_SKIP_SETUP = "1";
      run.env.VEXLUME_BUILD = path.dirname(path.dirname(exe));
      const start = async () => {
        program = startProgram(scriptsRun, run.env);
        page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
        await watch(page);
        await page.goto(await program.url);
        await page.locator(".vx-nav").waitFor({ timeout: patience });
        await page.getByRole("link", { name: "设置" }).click();
      };
      try {
        await start();
        const first = dataHomeLine(program.output());
        const xdg = run.env.XDG_DATA_HOME;
        const want = xdg?.startsWith("/") ? path.join(xdg, "vexlume") : path.join(run.env.HOME, ".local", "share", "vexlume");
        check(first === want, `the default data home should be ${want}, the program said ${first}`);
        await waitText(page, "[data-field=current]", TEXT.current + want);
        await waitText(page, "[data-field=default]", TEXT.default + want);
        const chosen = path.join(run.root, "大盘", "栖岚");
        await page.locator("[data-field=input]").fill(chosen);
        await page.locator("[data-action=save]").click();
        await waitText(page, "[data-field=status].vx-ok", TEXT.saved);
        await waitText(page, "[data-field=default]", TEXT.default + want);
        await page.screenshot({ path: path.join(out, "flow-tour-data-home-saved.png") });
        await page.close();
        await stopProgram(program.child);
        await start();
        const second = dataHomeLine(program.output());
        check(second === chosen, `after the restart the data home should be ${chosen}, the program said ${second}`);
        await waitText(page, "[data-field=current]", TEXT.current + chosen);
        await waitText(page, "[data-field=default]", TEXT.default + want);
        // The chosen folder has the sample plugin and the engine workers of the build.
        const build = path.dirname(path.dirname(exe));
        const bundled = [["config/samples/text-tools/plugin.json", "config/samples/text-tools/plugin.json"],
          ["target/release/vexlume-flux-worker", "workers/engines/vexlume-flux-worker"],
          ["worker/cosyvoice3-worker/target/release/vexlume-cosyvoice3-worker", "workers/engines/vexlume-cosyvoice3-worker"]];
        for (const [place, from] of bundled) {
          if (!from.startsWith("config") && !fs.existsSync(path.join(build, from))) continue;
          check(fs.existsSync(path.join(chosen, place)), `the chosen data home should hold ${place}`);
        }
      } finally {
        await stopProgram(program.child);
        fs.rmSync(run.root, { recursive: true, force: true });
      }
    });

    for (const c of cases) {
      try {
        await c.body();
        passed++;
      } catch (e) {
        failed.push(c.name);
        console.error(`case ${c.name} failed: ${String(e?.stack ?? e)}`);
      }
      if (!page.isClosed()) await page.screenshot({ path: path.join(out, `flow-tour-${c.name}.png`) }).catch(() => {});
    }
    if (pageErrors.length) {
      failed.push("page-errors");
      console.error(`errors on the page:\n${pageErrors.join("\n")}`);
    }
    console.log(`web_browser_flow_tour: ${passed} passed, ${failed.length} failed${failed.length ? ` (${failed.join(", ")})` : ""}`);
    if (failed.length) {
      console.error(`--- program output ---\n${program.output()}`);
      process.exitCode = 1;
    }
  } catch (e) {
    console.error(String(e?.stack ?? e));
    console.error(`--- program output ---\n${program.output()}`);
    process.exitCode = 1;
  } finally {
    await browser?.close().catch(() => {});
    await stopProgram(program.child);
    fs.rmSync(home.root, { recursive: true, force: true });
  }
}

await main();
