// Browser test of the library page through the real program: a workspace
// made here (a folder, PNG, MP3 and MP4 made with ffmpeg, an HTML page and a
// ".vhtml" file) is listed, filtered, entered, imported into, deleted from and
// previewed in Chromium; user HTML must run in its frame without reaching the
// bridge or the cookie. Leaves a screenshot per case in --out.
// Usage: node library.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  callsOf, check, countCalls, invokeIn, launchChromium, option, patience, startProgram, stopProgram, testHome, waitFor, waitText,
} from "./harness.mjs";

const T = {
  root: "工作路径",
  outside: "只能删除工作路径内的文件",
};

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

// The user page shown in the preview: it reports through postMessage what
// it could reach of the program.
const USER_PAGE = `<!doctype html><meta charset="utf-8"><title>user page</title><h1>用户网页</h1>
<script>
(async () => {
  const report = { rendered: document.querySelector("h1").textContent };
  try { report.parentBridge = typeof parent.__VEXLUME__; } catch (e) { report.parentBridge = "blocked " + e.name; }
  report.ownBridge = typeof window.__VEXLUME__;
  try { report.cookie = document.cookie; } catch (e) { report.cookie = "blocked " + e.name; }
  const prefix = location.pathname.slice(0, location.pathname.indexOf("/asset/"));
  try {
    const r = await fetch(prefix + "/invoke/get_workspace_path", { method: "POST", body: "{}",
      credentials: "include", headers: { "Content-Type": "application/json" } });
    report.invoke = r.status;
  } catch (e) { report.invoke = "blocked " + e.name; }
  parent.postMessage(report, "*");
})();
</script>`;

// The workspace: a folder with two items, then files dated newest first in
// this order, and a file no tab shows.
function makeWorkspace(ws) {
  fs.mkdirSync(path.join(ws, "素材 raw"), { recursive: true });
  ffmpeg("-f", "lavfi", "-i", "color=c=orange:s=64x48", "-frames:v", "1", path.join(ws, "素材 raw", "take.png"));
  fs.writeFileSync(path.join(ws, "素材 raw", "notes.txt"), "take one\n");
  ffmpeg("-f", "lavfi", "-i", "testsrc=s=160x120", "-frames:v", "1", path.join(ws, "frame.png"));
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", path.join(ws, "tone.mp3"));
  ffmpeg("-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-g", "25", "-movflags", "+faststart", path.join(ws, "clip.mp4"));
  fs.writeFileSync(path.join(ws, "page.html"), USER_PAGE);
  fs.writeFileSync(path.join(ws, "pack.vhtml"), "<!doctype html><meta charset=\"utf-8\"><h1>打包资产</h1>");
  fs.writeFileSync(path.join(ws, "archive.tar.gz"), "not a library file");
  const base = Math.floor(Date.now() / 1000) - 3600;
  const order = ["frame.png", "tone.mp3", "clip.mp4", "page.html", "pack.vhtml", "archive.tar.gz"];
  order.forEach((name, i) => fs.utimesSync(path.join(ws, name), base - i * 60, base - i * 60));
}

const rowNames = (page) => page.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.name));
const fileNames = (page) =>
  page.locator("tbody tr[data-kind=file]").evaluateAll((rows) => rows.map((r) => r.dataset.name));
const row = (page, name) => page.locator(`tbody tr[data-name="${name}"]`);

async function waitList(page, what, want, read = rowNames) {
  await waitFor(what, async () => {
    const v = await read(page);
    return { ok: JSON.stringify(v) === JSON.stringify(want), value: v };
  });
}

async function atRoot(page) {
  const root = page.locator("button[data-crumb='0']");
  if (await root.count()) await root.click();
  await page.locator("[data-tab=all]").click();
  await waitText(page, "[data-crumb='0']", T.root);
}

async function listingAndTabs(page) {
  await waitList(page, "全部 lists the folder, then files newest first",
    ["素材 raw", "frame.png", "tone.mp3", "clip.mp4", "page.html", "pack.vhtml"]);
  const tabs = [["image", ["frame.png"]], ["audio", ["tone.mp3"]], ["video", ["clip.mp4"]],
                ["html", ["page.html"]], ["vhtml", ["pack.vhtml"]]];
  for (const [tab, want] of tabs) {
    await page.locator(`[data-tab=${tab}]`).click();
    await waitList(page, `the ${tab} tab shows only its files`, want, fileNames);
  }
  await page.locator("[data-tab=all]").click();
  await row(page, "素材 raw").locator("[data-action=open]").click();
  await waitList(page, "the folder lists its contents", ["take.png", "notes.txt"].sort(), async (p) => (await rowNames(p)).sort());
  const crumbs = await page.locator("[data-crumb]").allTextContents();
  check(JSON.stringify(crumbs) === JSON.stringify([T.root, "素材 raw"]), `breadcrumb ${JSON.stringify(crumbs)}`);
  await page.locator("button[data-crumb='0']").click();
  await waitList(page, "the breadcrumb returns to the top", ["素材 raw", "frame.png", "tone.mp3", "clip.mp4", "page.html", "pack.vhtml"]);
}

async function importFiles(page, ws, src) {
  const prompt = page.locator("[data-vexlume-dialog=open]");
  const submit = async (paths) => {
    await page.locator("[data-action=import]").click();
    await prompt.waitFor({ timeout: patience });
    const filters = await prompt.locator("[data-role=filters]").textContent();
    check(filters.startsWith("全部 (vhtml, html, htm, png") && filters.endsWith("; 所有文件 (*)"), `filters ${filters}`);
    await prompt.locator("[data-role=path]").fill(paths.join("\n"));
    await prompt.locator("[data-action=ok]").click();
    await prompt.waitFor({ state: "detached", timeout: patience });
  };
  await submit([path.join(src, "photo.png"), path.join(src, "voice.wav")]);
  await waitFor("the imported names should be marked", async () => {
    const v = await page.locator("tr[data-new]").evaluateAll((rows) => rows.map((r) => r.dataset.name).sort());
    return { ok: JSON.stringify(v) === JSON.stringify(["photo.png", "voice.wav"]), value: v };
  });
  await submit([path.join(src, "photo.png")]);
  await waitFor("the second copy should be photo(1).png", async () => {
    const v = await page.locator("tr[data-new]").evaluateAll((rows) => rows.map((r) => r.dataset.name));
    return { ok: JSON.stringify(v) === JSON.stringify(["photo(1).png"]), value: v };
  });
  check(fs.existsSync(path.join(ws, "photo.png")) && fs.existsSync(path.join(ws, "photo(1).png")), "copies missing");

  // Cancelling the prompt imports nothing and keeps the list as it was.
  const before = await rowNames(page);
  const countBefore = await callsOf(page, "workspace_import");
  check(countBefore > 0, `the imports so far counted as ${countBefore}`);
  await page.locator("[data-action=import]").click();
  await prompt.waitFor({ timeout: patience });
  await prompt.locator("[data-action=cancel]").click();
  await prompt.waitFor({ state: "detached", timeout: patience });
  check((await callsOf(page, "workspace_import")) === countBefore, "a cancelled prompt imported");
  check(JSON.stringify(await rowNames(page)) === JSON.stringify(before), "a cancelled prompt changed the list");
}

async function deleteFiles(page, ws, outsideFile) {
  // Confirmed: the file goes.
  page.once("dialog", (d) => void d.accept());
  await row(page, "photo(1).png").locator("[data-action=delete]").click();
  await waitFor("photo(1).png should leave the list", async () => {
    const n = await row(page, "photo(1).png").count();
    return { ok: n === 0, value: n };
  });
  check(!fs.existsSync(path.join(ws, "photo(1).png")), "photo(1).png still on disk");

  // Dismissed: it stays.
  const deletes = await callsOf(page, "workspace_delete");
  check(deletes > 0, `the confirmed delete counted as ${deletes}`);
  let asked = "";
  page.once("dialog", (d) => { asked = d.message(); void d.dismiss(); });
  await row(page, "voice.wav").locator("[data-action=delete]").click();
  await waitFor("the question should be asked", async () => ({ ok: asked !== "", value: asked }));
  check(asked.includes("voice.wav"), `question ${asked}`);
  check((await callsOf(page, "workspace_delete")) === deletes, "a dismissed delete was sent");
  check((await row(page, "voice.wav").count()) === 1 && fs.existsSync(path.join(ws, "voice.wav")), "dismissed delete removed");

  // A path outside the workspace in the page's own call is refused by the back end.
  await page.route("**/invoke/workspace_delete", (route) =>
    route.continue({ postData: JSON.stringify({ path: outsideFile }) }));
  page.once("dialog", (d) => void d.accept());
  await row(page, "voice.wav").locator("[data-action=delete]").click();
  await waitText(page, "[data-field=status].vx-error", T.outside);
  await page.unroute("**/invoke/workspace_delete");
  check(fs.existsSync(outsideFile) && fs.existsSync(path.join(ws, "voice.wav")), "a refused delete removed a file");
}

async function previews(page, assetStatuses) {
  await row(page, "frame.png").locator("[data-action=open]").click();
  await waitFor("the image should load", async () => {
    const w = await page.locator("img[data-preview=image]").evaluate((e) => e.complete && e.naturalWidth).catch(() => 0);
    return { ok: w === 160, value: w };
  });

  await row(page, "clip.mp4").locator("[data-action=open]").click();
  const video = page.locator("video[data-preview=video]");
  await waitFor("the video should load its metadata", async () => {
    const v = await video.evaluate((e) => ({ state: e.readyState, duration: e.duration })).catch(() => null);
    return { ok: v !== null && v.state >= 1 && v.duration > 3, value: v };
  });
  const seeked = await video.evaluate((e) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no seeked event")), 10000);
    e.addEventListener("seeked", () => { clearTimeout(timer); resolve(e.currentTime); }, { once: true });
    e.currentTime = 3;
  }));
  check(Math.abs(seeked - 3) < 0.1, `seeked to ${seeked}`);
  check(assetStatuses.some((s) => s.path.endsWith("clip.mp4") && s.status === 206), `no 206 for the video: ${JSON.stringify(assetStatuses)}`);

  // User HTML renders in the frame and reaches nothing of the program.
  await page.evaluate(() => {
    window.__vxReports = [];
    window.addEventListener("message", (e) => window.__vxReports.push(e.data));
  });
  await row(page, "page.html").locator("[data-action=open]").click();
  const frame = page.locator("iframe[data-preview=html]");
  const sandbox = await frame.getAttribute("sandbox");
  check(sandbox === "allow-scripts", `sandbox ${sandbox}`);
  const report = await waitFor("the user page should report", async () => {
    const r = await page.evaluate(() => window.__vxReports[0] ?? null);
    return { ok: r !== null, value: r };
  });
  check(report.rendered === "用户网页", `rendered ${report.rendered}`);
  check(report.parentBridge.startsWith("blocked"), `the frame reached the page's bridge: ${report.parentBridge}`);
  check(report.ownBridge === "undefined", "a bridge was injected into the user page");
  check(String(report.cookie).startsWith("blocked"), `the frame read the cookie: ${report.cookie}`);
  check(report.invoke !== 200, `the frame called a command: ${report.invoke}`);

  await row(page, "pack.vhtml").locator("[data-action=open]").click();
  await waitFor("the .vhtml file should render in its frame", async () => {
    const f = page.frames().find((x) => x.url().endsWith(encodeURIComponent("pack.vhtml")));
    const t = f ? await f.locator("h1").textContent({ timeout: 1000 }).catch(() => null) : null;
    return { ok: t === "打包资产", value: t };
  });
}

async function main() {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  fs.mkdirSync(out, { recursive: true });

  const home = testHome();
  const ws = path.join(home.root, "工作 区");
  const src = path.join(home.root, "src");
  fs.mkdirSync(src);
  makeWorkspace(ws);
  ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=32x32", "-frames:v", "1", path.join(src, "photo.png"));
  ffmpeg("-f", "lavfi", "-i", "sine=duration=0.5", path.join(src, "voice.wav"));
  const outsideFile = path.join(home.root, "outside.txt");
  fs.writeFileSync(outsideFile, "keep me");

  const program = startProgram(exe, home.env);
  let browser;
  let passed = 0;
  let failed = 0;
  try {
    const url = await program.url;
    browser = await launchChromium(chromiumPath);
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const pageErrors = [];
    const assetStatuses = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("response", (r) => {
      const u = new URL(r.url());
      if (u.pathname.includes("/asset/")) assetStatuses.push({ path: decodeURIComponent(u.pathname), status: r.status() });
    });

    await countCalls(page);
    await page.goto(url);
    await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
    await invokeIn(page, "set_workspace_path", { path: ws });
    await page.getByRole("link", { name: "资源库" }).click();
    await waitText(page, "[data-field=workspace] .vx-path", ws);

    const cases = [
      ["listing and tabs", () => listingAndTabs(page)],
      ["import", () => importFiles(page, ws, src)],
      ["delete", () => deleteFiles(page, ws, outsideFile)],
      ["previews", () => previews(page, assetStatuses)],
    ];
    for (const [name, run] of cases) {
      try {
        await atRoot(page);
        await run();
        passed++;
      } catch (e) {
        failed++;
        console.error(`${name}: ${String(e?.stack ?? e)}`);
      }
      await page.screenshot({ path: path.join(out, `library-${name.replace(/ /g, "-")}.png`), fullPage: true });
    }
    if (pageErrors.length) {
      failed++;
      console.error(`errors on the page:\n${pageErrors.join("\n")}`);
    }
  } catch (e) {
    failed++;
    console.error(String(e?.stack ?? e));
  } finally {
    if (failed) console.error(`--- program output ---\n${program.output()}`);
    console.log(`web_browser_library: ${passed} passed, ${failed} failed`);
    if (failed) process.exitCode = 1;
    await browser?.close().catch(() => {});
    await stopProgram(program.child);
    fs.rmSync(home.root, { recursive: true, force: true });
  }
}

await main();
