// The studio page across window sizes and visits, through the real program
// with the prompt and image stand-ins linked into the data home: the preview
// keeping a usable size from 1920×1080 down to 1280×720, the clip inspector
// naming its choices in words a user reads, a long tool status that wraps
// without squeezing the timeline's buttons, the asset column read again when
// the studio opens and when an image task ends, and a failed import's line
// gone with the next action. A screenshot per case in --out.
// Usage: node studio_pages.mjs --exe <vexlume> --chromium <chromium> --standins <workers/bin> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, gone, invokeIn, patience, runBrowserTest, steady, waitFor } from "./harness.mjs";
import { linkWorkers } from "./prompt_home.mjs";
import { answerPrompt, png } from "./setups.mjs";

const SIZES = [[1920, 1080], [1440, 900], [1366, 768], [1280, 800], [1280, 720]];
// The narrowest picture the preview may show of a 16:9 frame.
const USABLE_PX = 400;

const track = (id, kind, label, clips) => ({ id, kind, label, clips, muted: false, locked: false });
function session(src) {
  return {
    version: 2,
    tracks: [
      track("main", "video", "主轨", [{ id: "pic", label: "frame.png", kind: "image", videoPath: path.join(src, "frame.png"), start: 0, duration: 3, trimStart: 0 }]),
      track("bgm", "audio", "音乐", [{ id: "tune", label: "tune.wav", kind: "audio", audioPath: path.join(src, "tune.wav"), start: 0, duration: 3, trimStart: 0 }]),
      track("subs", "text", "字幕", [{ id: "sub", label: "你好", kind: "text", text: "你好", start: 0.5, duration: 1 }]),
    ],
    markers: [],
  };
}

const studio = async (page) => {
  await page.getByRole("link", { name: "工作室" }).click();
  await page.locator("[data-page=studio][data-ready]").waitFor({ timeout: patience });
};
const assetNames = (page) => page.locator("[data-field=assets] [data-asset]").evaluateAll((els) => els.map((e) => e.dataset.asset));
const waitAsset = (page, name, what) => waitFor(what, async () => {
  const names = await assetNames(page);
  return { ok: names.includes(name), value: names };
});

await runBrowserTest("web_browser_studio_pages", async ({ page, url, home, out }) => {
  const data = home.env.VEXLUME_HOME;
  const src = path.join(home.root, "src");
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, "frame.png"), png(640, 360));
  fs.writeFileSync(path.join(src, "tune.wav"), "RIFF");
  fs.writeFileSync(path.join(src, "notes.mp4"), "not a video");
  fs.writeFileSync(path.join(src, "cues.srt"), "1\r\n00:00:00,500 --> 00:00:01,500\r\n一\r\n\r\n2\r\n00:00:02,000 --> 00:00:03,000\r\n二\r\n");
  page.on("dialog", (d) => void d.accept());
  await page.goto(url);
  await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
  await invokeIn(page, "set_setting", { key: "vexlume_timeline", value: JSON.stringify(session(src)) });
  await page.reload();
  await page.locator(".vx-nav").waitFor({ timeout: patience });

  return [
    { name: "preview-across-sizes", body: async () => {
      await studio(page);
      const seen = {};
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        const w = await steady(`the preview at ${width}×${height}`, () =>
          page.locator("[data-field=preview] img").evaluate((e) => (e.complete ? Math.round(e.getBoundingClientRect().width) : 0)),
        (v) => v > 0);
        seen[`${width}×${height}`] = w;
      }
      console.log(`note: the preview's picture, px wide: ${JSON.stringify(seen)}`);
      await page.screenshot({ path: path.join(out, "web_browser_studio_pages-1280x720.png") });
      const small = Object.entries(seen).filter(([, w]) => w < USABLE_PX);
      check(small.length === 0, `the preview's picture narrower than ${USABLE_PX} px: ${JSON.stringify(seen)}`);
      await page.setViewportSize({ width: 1600, height: 1000 });
    } },
    { name: "inspector-choices-by-name", body: async () => {
      for (const clip of ["pic", "tune", "sub"]) {
        await page.locator(`[data-clip=${clip}]`).click();
        const inspector = page.locator(`[data-field=inspector][data-clip-id=${clip}]`);
        await inspector.waitFor({ timeout: patience });
        const closed = inspector.locator("details:not([open]) > summary");
        while (await closed.count()) await closed.first().click();
        // The narrowed column still holds its controls.
        const widths = await inspector.evaluate((e) => ({ scroll: e.scrollWidth, client: e.clientWidth }));
        check(widths.scroll <= widths.client, `${clip}: the inspector's controls overflow it: ${JSON.stringify(widths)}`);
        const selects = await inspector.locator("select").evaluateAll((els) => els.map((e) => ({
          field: e.dataset.field, labels: [...e.options].map((o) => o.textContent),
        })));
        check(selects.length > 0, `${clip}: no choices`);
        for (const { field, labels } of selects) {
          // A stored value is a lower-case code: "msyh", "hv", "ease_in", "none".
          const codes = labels.filter((l) => /^[a-z_]+$/.test(l));
          check(codes.length === 0, `${clip} ${field} shows stored values: ${codes.join(", ")}`);
          check(new Set(labels).size === labels.length, `${clip} ${field} offers one name twice: ${labels.join(" / ")}`);
        }
      }
    } },
    { name: "tool-status-wraps", body: async () => {
      await page.setViewportSize({ width: 1280, height: 800 });
      const heights = () => page.locator(".vx-st-tools > button").evaluateAll((els) =>
        els.map((e) => `${e.dataset.action}:${Math.round(e.getBoundingClientRect().height)}`));
      const before = await heights();
      // The first cue lies over the subtitle there: the status names both counts at length.
      await page.locator("[data-action=import-srt]").click();
      await answerPrompt(page, "open", path.join(src, "cues.srt"));
      await page.locator("[data-field=tool-status]").waitFor({ timeout: patience });
      const after = await steady("the toolbar with the status", heights);
      check(JSON.stringify(after) === JSON.stringify(before), `buttons squeezed: ${JSON.stringify({ before, after })}`);
      await page.setViewportSize({ width: 1600, height: 1000 });
    } },
    { name: "assets-follow-the-output-folder", body: async () => {
      // A file a run wrote while the user was elsewhere is listed when the studio opens again.
      await page.getByRole("link", { name: "工作流" }).click();
      fs.mkdirSync(path.join(data, "output", "flow", "run-1", "artifacts"), { recursive: true });
      fs.writeFileSync(path.join(data, "output", "flow", "run-1", "artifacts", "ran.png"), png(8, 8));
      await studio(page);
      await waitAsset(page, "ran.png", "the run's picture in the asset column");
      // So is the picture of an image task, once it ends.
      const before = new Set(await assetNames(page));
      const panel = page.locator("[data-field=generate-panel]");
      await panel.locator("[data-tab=tasks]").click();
      await panel.locator("[data-field=task-text]").fill("蓝色的海");
      await panel.locator("[data-action=task-start]").click();
      await panel.locator("[data-task='1'][data-state=completed]").waitFor({ timeout: patience });
      await waitFor("the task's picture in the asset column", async () => {
        const names = await assetNames(page);
        return { ok: names.some((n) => !before.has(n) && n.endsWith(".png")), value: names };
      });
    } },
    { name: "failed-import-line-goes", body: async () => {
      await page.locator("[data-action=import]").click();
      await answerPrompt(page, "open", path.join(src, "notes.mp4"));
      const line = page.locator("[data-field=status].vx-error");
      await line.waitFor({ timeout: patience });
      check((await line.textContent()).startsWith("导入失败："), `the import's failure: ${await line.textContent()}`);
      await page.locator("[data-action=add-text]").click();
      await gone(page, "[data-field=status].vx-error");
    } },
  ];
}, {
  setup: ({ home }) => linkWorkers(home, ["vexlume-prompt-worker", "vexlume-flux-worker"]),
});
