// Browser test of app mode and the studio's generation panel through the
// real program, with the prompt and image stand-ins linked into the data
// home: pins and publishing in the flow editor (the blank-name refusal,
// rename, overwrite and delete each after a confirmation, dismissed ones
// changing nothing), the published generator's form and run in the studio,
// and image tasks that poll to their image or to the worker's failure.
// Speech tasks need the speech engine's models, which no test machine has:
// there the failure is checked, and the request and the result's display by
// the unit tests.
// Usage: node generators.mjs --exe <vexlume> --chromium <chromium> --standins <workers/bin> --out <folder>
import { check, gone, invokeIn, patience, runBrowserTest, waitFor, waitText } from "./harness.mjs";
import { control, linkWorkers } from "./prompt_home.mjs";
import { doc, openSaved } from "./setups.mjs";

const nodeEl = (page, id) => page.locator(`.vx-node[data-node-id="${id}"]`);
const TIME = /^\d{4}-\d\d-\d\d \d\d:\d\d$/;

const DOC = doc([
  { id: "p1", type: "prompt:text.optimize", params: { text: "清晨的街道", mode: "t2v" } },
  { id: "show", type: "core:preview" },
], [["p1", "text", "show", "value"]]);

await runBrowserTest("web_browser_generators", async ({ page, url, home }) => {
  let answer = true;
  const asked = [];
  page.on("dialog", (d) => {
    asked.push(d.message());
    void (answer ? d.accept() : d.dismiss());
  });
  const generators = () => invokeIn(page, "generator_list");
  const row = (name) => page.locator(`[data-generator="${name}"]`);
  const status = () => page.locator("[data-field=generator-status]");

  await page.goto(url);
  await page.locator(".vx-nav").waitFor({ timeout: patience });

  const cases = [];
  const test = (name, body) => cases.push({ name, body });

  test("publish-with-pins", async () => {
    await openSaved(page, "旁白", DOC);
    await page.locator("[data-action=app-mode]").click();
    await nodeEl(page, "p1").locator(".vx-node-head").click();
    for (const p of ["mode", "negative"]) await page.locator(`[data-inspect="p1"] [data-pin=${p}]`).click();

    await page.locator("[data-field=publish-name]").fill(" \u3000");
    await page.locator("[data-action=publish]").click();
    await waitText(page, "[data-field=generator-status]", "生成器名字不能为空");
    check((await generators()).length === 0, "a blank name must publish nothing");

    await page.locator("[data-field=publish-name]").fill("  配音生成器 ");
    await page.locator("[data-action=publish]").click();
    await row("配音生成器").waitFor({ timeout: patience });
    const shown = await row("配音生成器").locator("[data-field=generator-time]").textContent();
    check(TIME.test(shown), `the row's time should read YYYY-MM-DD HH:MM, got ${shown}`);
    const [g] = await generators();
    check(JSON.stringify(JSON.parse(g.doc).exposed) === JSON.stringify({ p1: ["mode", "negative"] }), `pins published: ${g.doc}`);
  });

  test("rename-overwrite-delete", async () => {
    await row("配音生成器").locator("[data-field=generator-name]").fill("旁白生成器");
    await row("配音生成器").locator("[data-action=generator-rename]").click();
    await row("旁白生成器").waitFor({ timeout: patience });
    check((await generators()).map((g) => g.name).join() === "旁白生成器", "the rename should be stored");

    // The canvas changes; a dismissed overwrite keeps the published document.
    await page.locator('[data-inspect="p1"] [data-param=negative] input').fill("改过的反向");
    const before = (await generators())[0];
    answer = false;
    await row("旁白生成器").locator("[data-action=generator-overwrite]").click();
    await row("旁白生成器").locator("[data-action=generator-delete]").click();
    check(asked.at(-2) === "用当前画布覆盖生成器「旁白生成器」？" && asked.at(-1) === "删除生成器「旁白生成器」？", `asked ${asked}`);
    const kept = await generators();
    check(kept.length === 1 && kept[0].doc === before.doc && kept[0].updated_at === before.updated_at, "dismissed: nothing changes");

    answer = true;
    await row("旁白生成器").locator("[data-action=generator-overwrite]").click();
    await waitFor("the overwritten document", async () => {
      const [g] = await generators();
      return { ok: JSON.parse(g.doc).graph.nodes[0].params.negative === "改过的反向", value: g.doc };
    });
    await row("旁白生成器").locator("[data-action=generator-delete]").click();
    await gone(page, '[data-generator="旁白生成器"]');
    check((await generators()).length === 0, "the delete should be stored");

    // The generator the studio case runs.
    await page.locator("[data-field=publish-name]").fill("配音生成器");
    await page.locator("[data-action=publish]").click();
    await row("配音生成器").waitFor({ timeout: patience });
    check(await status().isVisible() && (await status().textContent()) === "已发布「配音生成器」", "published status");
  });

  test("studio-generate", async () => {
    await page.getByRole("link", { name: "工作室" }).click();
    const panel = page.locator("[data-field=generate-panel]");
    await panel.waitFor({ timeout: patience });
    await panel.locator("[data-field=generator-pick]").selectOption({ label: "配音生成器" });
    const form = panel.locator("[data-field=generator-form]");
    await form.waitFor({ timeout: patience });
    const fields = await form.locator("[data-param]").evaluateAll((els) => els.map((e) => e.dataset.param));
    check(JSON.stringify(fields) === JSON.stringify(["mode", "negative"]), `the two pinned fields, got ${fields}`);
    // The settings page's one-row fields stay on that page: here a label sits above its input.
    const layout = await form.locator("[data-param=mode]").evaluate((e) => getComputedStyle(e).display);
    check(layout === "block", `a form field laid out as ${layout}`);
    await form.locator("[data-param=mode] select").selectOption({ label: "带声视频（H3）" });
    await form.locator("[data-action=generate]").click();
    await waitFor("the generator's output", async () => {
      const t = await form.locator('[data-output="show.out"]').textContent({ timeout: 500 }).catch(() => "");
      return { ok: t.startsWith("[video_av]") && t.includes("清晨的街道"), value: t };
    }, 30000);
  });

  test("image-task", async () => {
    const panel = page.locator("[data-field=generate-panel]");
    await panel.locator("[data-tab=tasks]").click();
    await panel.locator("[data-field=task-text]").fill("红色的灯笼");
    await panel.locator("[data-field=task-width]").fill("64");
    await panel.locator("[data-field=task-height]").fill("48");
    await panel.locator("[data-action=task-start]").click();
    const task = panel.locator("[data-task='1']");
    await waitFor("the image task to complete", async () => {
      const s = await task.getAttribute("data-state", { timeout: 500 }).catch(() => null);
      return { ok: s === "completed", value: s };
    }, 30000);
    check((await task.locator("[data-field=task-state]").textContent()) === "完成", "state word");
    await waitFor("the image", async () => {
      const w = await task.locator("img").evaluate((e) => (e.complete ? e.naturalWidth : 0)).catch(() => 0);
      return { ok: w === 64, value: w };
    });
  });

  test("image-task-failure", async () => {
    control(home, { "vexlume-flux-worker": { t2i: { fail: "error", message: "显存不足" } } });
    const panel = page.locator("[data-field=generate-panel]");
    await panel.locator("[data-field=task-text]").fill("蓝色的海");
    await panel.locator("[data-action=task-start]").click();
    await waitText(page, "[data-task='2'] [data-field=task-error]", "显存不足");
    check((await panel.locator("[data-task='2'] [data-field=task-state]").textContent()) === "失败", "failed state word");
  });

  // With the speech engine's models absent (as on every test machine) the
  // task shows the program's failure text unchanged; with them, the file and
  // its length.
  test("speech-task", async () => {
    const params = { text: "你好", voice: "default", speed: 1 };
    const direct = await page.evaluate((p) => window.__VEXLUME__.invoke("synthesize_tts", { params: p })
      .then((r) => ({ ok: true, r }), (e) => ({ ok: false, e: String(e?.message ?? e) })), params);
    const panel = page.locator("[data-field=generate-panel]");
    await panel.locator("[data-field=task-kind]").selectOption("speech");
    await panel.locator("[data-field=task-text]").fill(params.text);
    await panel.locator("[data-action=task-start]").click();
    const task = panel.locator("[data-task='3']");
    if (!direct.ok) {
      console.log(`note: no speech engine in this build (${direct.e}); the failure path is checked`);
      await waitText(page, "[data-task='3'] [data-field=task-error]", direct.e);
      check((await task.getAttribute("data-state")) === "failed", "a failed speech task");
      return;
    }
    await waitText(page, "[data-task='3'] [data-field=task-seconds]", `${direct.r.duration_ms / 1000} 秒`);
    const shown = await task.locator("[data-field=task-audio]").textContent();
    check(shown.endsWith(".wav"), `the audio path, got ${shown}`);
  });

  return cases;
}, {
  setup: ({ home }) => linkWorkers(home, ["vexlume-prompt-worker", "vexlume-flux-worker"]),
});
