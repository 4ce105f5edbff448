// Browser test of the studio page through the real program: a session that
// outlives a reload and a restart, media imported through the path prompt
// and previewed from its proxy with a waveform, a workspace picture dragged
// onto the video track, save-as with autosave, Ctrl+S and the recent list,
// and the texts of files that cannot be opened. Media is made with ffmpeg.
// Leaves a screenshot per case in --out.
// Usage: node studio.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  check, launchChromium, option, patience, startProgram, stopProgram, testHome, waitFor, waitText,
} from "./harness.mjs";
import { answerPrompt } from "./setups.mjs";

const T = {
  session: "临时会话",
  importTitle: "导入素材",
  saveTitle: "保存工程",
  openTitle: "打开工程",
  untitled: "未命名工程",
  recentEmpty: "还没有打开过工程文件",
  forget: "从列表移除（不删文件）",
  notObject: "工程文件格式错误：不是 JSON 对象",
  reopenFailed: "上次的工程打不开了：",
  missing: "工程文件不存在: ",
};

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

function makeMedia(src, ws) {
  const video = ["-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=4"];
  ffmpeg(...video, "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", path.join(src, "tone.mp4"));
  ffmpeg(...video, "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-t", "4", path.join(src, "quiet.mp4"));
  ffmpeg("-f", "lavfi", "-i", "color=c=green:s=64x48", "-frames:v", "1", path.join(ws, "still.png"));
  fs.copyFileSync(path.join(src, "quiet.mp4"), path.join(ws, "gone.mp4"));
}

const clips = (page, track) =>
  page.locator(`[data-lane="${track}"] [data-clip]`).evaluateAll((els) =>
    els.map((e) => ({ kind: e.dataset.clipKind, left: parseFloat(e.style.left), name: e.textContent })));

async function waitClips(page, track, what, accept) {
  return waitFor(what, async () => {
    const v = await clips(page, track);
    return { ok: accept(v), value: v };
  });
}

async function openStudio(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
  await page.getByRole("link", { name: "工作室" }).click();
  await page.locator("[data-page=studio][data-ready]").waitFor({ timeout: patience });
}

const readDoc = (file) => JSON.parse(fs.readFileSync(file, "utf8"));

async function sessionSurvives(ctx) {
  const { page } = ctx;
  await waitText(page, "[data-field=document]", T.session);
  await page.locator("[data-action=add-text]").click();
  await waitClips(page, "subs", "a text clip on the text track", (v) => v.length === 1);
  // The session is a setting of the program, written shortly after the change.
  await waitFor("the session should reach the program's settings", async () => {
    const v = await page.evaluate(() => window.__VEXLUME__.invoke("get_setting", { key: "vexlume_timeline" }));
    return { ok: typeof v === "string" && v.includes("\"kind\":\"text\""), value: v };
  });
  await page.reload();
  await page.locator("[data-page=studio][data-ready]").waitFor({ timeout: patience });
  await waitClips(page, "subs", "the clip after a reload", (v) => v.length === 1);
  await ctx.restart();
  await waitText(ctx.page, "[data-field=document]", T.session);
  await waitClips(ctx.page, "subs", "the clip after a restart", (v) => v.length === 1);
  await ctx.page.locator("[data-action=undo]").click();
  await waitClips(ctx.page, "subs", "undo takes the clip away", (v) => v.length === 0);
  const stored = await ctx.page.evaluate(() => localStorage.length);
  check(stored === 0, `${stored} items in localStorage`);
}

async function importAndPreview(ctx) {
  const { page, src, proxyDir } = ctx;
  await page.locator("[data-field=media] [data-action=import]").click();
  const missing = path.join(src, "never.mp4");
  await answerPrompt(page, "open", [path.join(src, "tone.mp4"), missing, path.join(src, "quiet.mp4")].join("\n"),
                     T.importTitle);
  await waitText(page, "[data-field=status]", `导入失败：文件不存在: ${missing}`);
  await waitText(page, "[data-media='tone.mp4'] [data-field=duration]", "4.0 秒");
  await waitText(page, "[data-media='quiet.mp4'] [data-field=duration]", "4.0 秒");
  await page.locator("[data-media='tone.mp4'] [data-action=add]").click();
  await waitClips(page, "main", "tone.mp4 on the main track", (v) => v.length === 1 && v[0].kind === "video");

  const video = page.locator("video[data-preview=proxy]");
  await waitFor("the proxy should load", async () => {
    const v = await video.evaluate((e) => e.readyState).catch(() => 0);
    return { ok: v >= 1, value: v };
  }, 30000);
  const requested = ctx.assets.filter((p) => p.includes("tone"));
  check(requested.length > 0 && requested.every((p) => p.startsWith(proxyDir + "/")),
        `the preview asked for ${JSON.stringify(requested)}`);
  await page.locator("[data-action=play]").click();
  await waitFor("the proxy should play", async () => {
    const v = await video.evaluate((e) => ({ paused: e.paused, t: e.currentTime }));
    return { ok: !v.paused && v.t > 0.3, value: v };
  });
  await page.locator("[data-action=play]").click();

  await page.locator("[data-lane=main] [data-clip] canvas[data-waveform=drawn]").waitFor({ timeout: patience });
  await page.locator("[data-media='quiet.mp4'] [data-action=add]").click();
  await waitClips(page, "main", "quiet.mp4 after tone.mp4", (v) => v.length === 2);
  await page.locator("[data-lane=main] [data-clip]").nth(1).locator("[data-waveform=none]")
    .waitFor({ state: "attached", timeout: patience });
  check(await page.locator("[data-lane=main] [data-clip]").nth(1).locator("canvas").count() === 0,
        "a silent clip drew a waveform");
}

async function dropAsset(page, name, x) {
  const item = page.locator(`[data-asset='${name}']`);
  await item.waitFor({ timeout: patience });
  const from = await item.boundingBox();
  const lane = await page.locator("[data-lane=main]").boundingBox();
  await page.mouse.move(from.x + 20, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(lane.x + x, lane.y + lane.height / 2, { steps: 8 });
  await page.locator("[data-lane=main][data-drop]").waitFor({ timeout: 2000 });
  await page.mouse.up();
}

async function dragAsset(ctx) {
  const { page, ws } = ctx;
  const before = (await clips(page, "main")).length;
  await dropAsset(page, "still.png", 400);
  await waitClips(page, "main", "an image clip on the video track",
    (v) => v.length === before + 1 && v.some((c) => c.kind === "image" && c.name === "still.png"));
  // A library video gone since the scan: the duration probe's text, and no clip.
  const gone = path.join(ws, "gone.mp4");
  fs.rmSync(gone);
  await dropAsset(page, "gone.mp4", 600);
  await waitText(page, "[data-field=status]", `视频文件不存在: ${gone}`);
  check((await clips(page, "main")).length === before + 1, "a missing video made a clip");
}

// The picture dropped above: its end dragged one second (40 px) later, cut at
// the playhead, the second half deleted, and both edits undone and redone.
async function editClips(ctx) {
  const { page } = ctx;
  const image = () => page.locator("[data-lane=main] [data-clip][data-clip-kind=image]");
  const widths = () => image().evaluateAll((els) => els.map((e) => Math.round(parseFloat(e.style.width))));
  const box = await image().first().boundingBox();
  const grip = await image().first().locator("[data-grip=end]").boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x + grip.width / 2 + 40, grip.y + grip.height / 2, { steps: 5 });
  await page.mouse.up();
  await waitFor("the trimmed picture lasts 4 s", async () => {
    const v = await widths();
    return { ok: v.length === 1 && v[0] === 160, value: v };
  });

  const ruler = await page.locator("[data-field=ruler]").boundingBox();
  await page.mouse.click(box.x + 60, ruler.y + ruler.height / 2);
  await image().first().locator(".vx-tl-name").click();
  await page.locator("[data-action=split]").click();
  await waitFor("the split makes two pictures", async () => {
    const v = await widths();
    return { ok: v.length === 2 && v[0] + v[1] === 160, value: v };
  });
  await image().nth(1).locator(".vx-tl-name").click();
  await page.keyboard.press("Delete");
  await waitFor("Delete removes the selected half", async () => ({ ok: (await widths()).length === 1, value: await widths() }));
  await page.keyboard.press("Control+z");
  await waitFor("undo brings it back", async () => ({ ok: (await widths()).length === 2, value: await widths() }));
  await page.keyboard.press("Control+Shift+z");
  await waitFor("redo deletes it again", async () => ({ ok: (await widths()).length === 1, value: await widths() }));
}

async function saveAutosaveRecent(ctx) {
  const { page, ws } = ctx;
  await page.locator("[data-action=save-as]").click();
  const suggested = await answerPrompt(page, "save", path.join(ws, "ep1.vxlproj"), T.saveTitle);
  check(suggested === `${ws}/${T.untitled}.vxlproj`, `suggested ${suggested}`);
  const file = path.join(ws, "ep1.vxlproj");
  await waitText(page, "[data-field=document]", "ep1.vxlproj");
  const first = readDoc(file);
  check(first.version === 2 && first.tracks.find((t) => t.id === "main").clips.length === 3,
        `saved ${JSON.stringify(first).slice(0, 300)}`);

  // Moving a clip is written without asking, about a second later.
  const image = page.locator("[data-lane=main] [data-clip][data-clip-kind=image]");
  const box = await image.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 120, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  const startOf = (doc) => doc.tracks.find((t) => t.id === "main").clips.find((c) => c.kind === "image").start;
  const moved = await waitFor("the autosave should rewrite the file", async () => {
    const doc = readDoc(file);
    return { ok: startOf(doc) > startOf(first) + 1, value: startOf(doc) };
  }, 5000);
  await waitText(page, "[data-field=saved]", "已保存");

  // With no change pending, only Ctrl+S writes.
  const savedAt = readDoc(file).savedAt;
  await page.keyboard.press("Control+s");
  await waitFor("Ctrl+S should save", async () => {
    const doc = readDoc(file);
    return { ok: doc.savedAt > savedAt && startOf(doc) === moved, value: doc.savedAt };
  }, 2000);

  await waitText(page, "[data-field=recent-count]", "1");
  await page.locator("[data-action=recent]").click();
  const row = page.locator(`[data-field=recent] [data-path="${file}"]`);
  const lines = await row.locator("[data-action=load-recent] span").allTextContents();
  check(JSON.stringify(lines) === JSON.stringify(["ep1", file]), `row ${JSON.stringify(lines)}`);
  await row.locator("[data-action=load-recent]").click();
  await waitText(page, "[data-field=status]", "已打开：ep1.vxlproj");
  await page.locator("[data-action=recent]").click();
  const forget = row.locator("[data-action=forget]");
  check(await forget.getAttribute("title") === T.forget, "the ✕ title");
  await forget.click();
  await waitText(page, "[data-field=recent-empty]", T.recentEmpty);
  await waitText(page, "[data-field=recent-count]", "0");
  check(fs.existsSync(file), "forgetting removed the file");
  await page.locator("[data-action=recent]").click();
}

async function failures(ctx) {
  const { ws } = ctx;
  const array = path.join(ws, "array.vxlproj");
  fs.writeFileSync(array, "[1,2]");
  const old = path.join(ws, "old.vxlproj");
  const clip = { id: "o1", label: "still.png", kind: "image", videoPath: path.join(ws, "still.png"), start: 0, duration: 2 };
  fs.writeFileSync(old, JSON.stringify({ tracks: [{ id: "main", kind: "video", label: "主轨", clips: [clip] }],
                                         markers: [{ id: "m", time: 1, label: "旧" }] }));
  const open = async (file) => {
    await ctx.page.locator("[data-action=open-project]").click();
    await answerPrompt(ctx.page, "open", file, T.openTitle);
  };
  await open(array);
  await waitText(ctx.page, "[data-field=status]", T.notObject);
  await open(old);
  await waitText(ctx.page, "[data-field=document]", "old.vxlproj");
  await waitClips(ctx.page, "main", "the version-1 clip", (v) => v.length === 1 && v[0].name === "still.png");
  await ctx.page.keyboard.press("Control+s");
  await waitFor("the version-1 file saved as version 2 without its markers", async () => {
    const d = readDoc(old);
    return { ok: d.version === 2 && Array.isArray(d.markers) && d.markers.length === 0, value: d.markers };
  });

  // Removed while no program runs: a save from the page still on its way
  // (in a loaded run one landed after the file was gone) would write it back.
  await ctx.restart(() => fs.rmSync(old));
  const status = await waitFor("the reopen failure", async () => {
    const t = await ctx.page.locator("[data-field=status]").textContent({ timeout: 1000 }).catch(() => null);
    return { ok: t !== null, value: t };
  });
  check(status.startsWith(T.reopenFailed + T.missing) && status.length > (T.reopenFailed + T.missing).length, `status ${status}`);
  await waitText(ctx.page, "[data-field=document]", T.session);
}

async function main() {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  fs.mkdirSync(out, { recursive: true });

  const home = testHome();
  const ws = path.join(home.root, "ws");
  const src = path.join(home.root, "src");
  fs.mkdirSync(ws);
  fs.mkdirSync(src);
  makeMedia(src, ws);

  let program = startProgram(exe, home.env);
  let browser;
  let passed = 0;
  let failed = 0;
  const outputs = [];
  try {
    browser = await launchChromium(chromiumPath);
    const pageErrors = [];
    const ctx = {
      ws, src, assets: [], proxyDir: path.join(home.env.VEXLUME_HOME, "cache", "proxy"),
      async newPage() {
        await ctx.page?.close();
        ctx.page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
        ctx.page.on("pageerror", (e) => pageErrors.push(String(e)));
        ctx.page.on("dialog", (d) => void d.accept());
        ctx.page.on("request", (r) => {
          const u = new URL(r.url());
          const at = u.pathname.indexOf("/asset/");
          if (at >= 0) ctx.assets.push(decodeURIComponent(u.pathname.slice(at + "/asset/".length)));
        });
        await openStudio(ctx.page, await program.url);
      },
      // The same data home and HOME, a new process and a new port;
      // `whileStopped` runs between the two, where no page can write.
      async restart(whileStopped = () => {}) {
        outputs.push(program.output());
        await stopProgram(program.child);
        whileStopped();
        program = startProgram(exe, home.env);
        await ctx.newPage();
      },
    };
    await ctx.newPage();
    await ctx.page.evaluate((p) => window.__VEXLUME__.invoke("set_workspace_path", { path: p }), ws);
    await ctx.page.reload();
    await ctx.page.locator("[data-page=studio][data-ready]").waitFor({ timeout: patience });

    const cases = [
      ["session survives", sessionSurvives],
      ["import and preview", importAndPreview],
      ["drag an asset", dragAsset],
      ["trim, split and delete", editClips],
      ["save, autosave and recent", saveAutosaveRecent],
      ["files that cannot be opened", failures],
    ];
    for (const [name, run] of cases) {
      try {
        await run(ctx);
        passed++;
      } catch (e) {
        failed++;
        console.error(`${name}: ${String(e?.stack ?? e)}`);
      }
      await ctx.page.screenshot({ path: path.join(out, `studio-${name.replace(/ /g, "-")}.png`), fullPage: true });
    }
    if (pageErrors.length) {
      failed++;
      console.error(`errors on the page:\n${pageErrors.join("\n")}`);
    }
  } catch (e) {
    failed++;
    console.error(String(e?.stack ?? e));
  } finally {
    if (failed) console.error(`--- program output ---\n${outputs.join("\n")}\n${program.output()}`);
    console.log(`web_browser_studio: ${passed} passed, ${failed} failed`);
    if (failed) process.exitCode = 1;
    await browser?.close().catch(() => {});
    await stopProgram(program.child);
    fs.rmSync(home.root, { recursive: true, force: true });
  }
}

await main();
