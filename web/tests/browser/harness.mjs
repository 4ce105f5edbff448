// Shared pieces of the browser tests: command-line options, a throw-away
// home for the program, starting and stopping `vexlume --headless`,
// launching Debian's Chromium, and polling helpers.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i > 0 && process.argv[i + 1]) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing --${name}`);
}

// A fresh stand-in for every per-user folder the program reads.
export function testHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vx-browser-"));
  const dirs = { HOME: "home", XDG_RUNTIME_DIR: "run", XDG_CONFIG_HOME: "config",
                 XDG_STATE_HOME: "state", APPDATA: "appdata", VEXLUME_HOME: "data" };
  const env = { ...process.env };
  for (const [name, sub] of Object.entries(dirs)) {
    const p = path.join(root, sub);
    fs.mkdirSync(p, { mode: 0o700 });
    env[name] = p;
  }
  delete env.LOCALAPPDATA;
  delete env.USERPROFILE;
  // An ephemeral MCP port, so that programs started side by side never compete for one.
  env.VEXLUME_MCP_PORT = "0";
  return { root, env };
}

// The last lines of the program's log in `home` (below APPDATA, which the
// test home sets), for a failure's report.
function logTail(home, lines = 80) {
  const file = path.join(home.env.APPDATA, "vexlume", "logs", "app.log");
  const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
  return text ? `\n--- the end of ${path.basename(file)} ---\n${text.split("\n").slice(-lines).join("\n")}` : "";
}

// Starts the program and answers the UI address it prints on stdout.
export function startProgram(exe, env) {
  const child = spawn(exe, ["--headless"], { cwd: env.HOME, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  let stdout = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI address within ${patience / 1000} s; output:\n${output}`)), patience);
    const scan = (chunk) => {
      output += chunk;
      stdout += chunk;
      const m = stdout.match(/^UI: (http:\/\/127\.0\.0\.1:\d+\/\S*)/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.setEncoding("utf8").on("data", scan);
    child.stderr.setEncoding("utf8").on("data", (c) => (output += c));
    child.on("exit", (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`program ended early (${code ?? sig}); output:\n${output}`));
    });
  });
  return { child, url, output: () => output };
}

export async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await ended;
  clearTimeout(timer);
}

// Headless Chromium with its scroll bars drawn and taking room, as the
// program's window draws them (headless mode hides them by default).
export function launchChromium(executablePath) {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, headless: true, args, ignoreDefaultArgs: ["--hide-scrollbars"] });
}

// The window sizes people use, in CSS px, the last at 200 % zoom (a
// 1920×1080 screen at device scale factor 2).
export const WINDOWS = [
  { width: 1024, height: 768 }, { width: 1280, height: 720 }, { width: 1920, height: 1080 },
  { width: 960, height: 540, scale: 2 },
];
export const windowName = (w) => `${w.width}×${w.height}${w.scale ? ` @${w.scale}x` : ""}`;

// Gives the page a window of `w` (see WINDOWS). The scale goes through a
// session of the page's own, which keeps it while open; a later
// setViewportSize brings the scale back to 1.
const scaleSessions = new WeakMap();
export async function setWindow(page, w) {
  await page.setViewportSize({ width: w.width, height: w.height });
  if (!w.scale) return;
  if (!scaleSessions.has(page)) scaleSessions.set(page, await page.context().newCDPSession(page));
  await scaleSessions.get(page).send("Emulation.setDeviceMetricsOverride",
    { width: w.width, height: w.height, deviceScaleFactor: w.scale, mobile: false });
}

// VEXLUME_TEST_TIME_SCALE (a whole number, default 1) stretches every limit
// of the browser tests, as it does CTest's time-outs.
export const timeScale = Math.max(1, Number.parseInt(process.env.VEXLUME_TEST_TIME_SCALE ?? "1", 10) || 1);
// The outer bound of a wait for the program or the page to finish some work:
// generous, so that a busy machine is slow rather than failing. A wait ends
// when what it waits for happens; only a fault runs into this bound.
export const patience = 60000 * timeScale;

// Polls `probe` until it answers { ok: true }; fails after `patience` (or the
// scaled `timeout` when that is longer) with what it saw last.
export async function waitFor(what, probe, timeout = 0) {
  const deadline = Date.now() + Math.max(patience, timeout * timeScale);
  let last;
  for (;;) {
    last = await probe();
    if (last.ok) return last.value;
    if (Date.now() > deadline) throw new Error(`${what}: last seen ${JSON.stringify(last.value)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until `read` answers the same value three times in a row (50 ms
// apart), one that `accept` takes: an animation or a layout has come to rest.
export async function steady(what, read, accept = () => true, timeout = 0) {
  let last;
  let same = 0;
  return waitFor(what, async () => {
    const v = await read();
    const text = JSON.stringify(v);
    same = text === last ? same + 1 : 0;
    last = text;
    return { ok: same >= 2 && accept(v), value: v };
  }, timeout);
}

// Counts, inside the page, every command call its frames send (install it
// before the page loads). `callsOf` answers a command's count once the tasks
// the page had queued have run: a call that a handler would send as a dialog
// or prompt closes is counted by then, so a test can tell that none was sent.
export const countCalls = (page) =>
  page.addInitScript(() => {
    const counts = {};
    Object.defineProperty(window, "__vxCallCounts", { value: counts });
    const send = window.fetch;
    window.fetch = function (input, init) {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      const m = /\/invoke\/([^/?#]+)/.exec(url);
      if (m) {
        const cmd = decodeURIComponent(m[1]);
        counts[cmd] = (counts[cmd] ?? 0) + 1;
      }
      return send.call(this, input, init);
    };
  });
export const callsOf = (page, cmd) =>
  page.evaluate((c) => new Promise((r) => setTimeout(() => r(window.__vxCallCounts?.[c] ?? 0), 0)), cmd);

// Calls a command through the page's bridge, as the front end does.
export const invokeIn = (page, cmd, args) => page.evaluate(([c, a]) => window.__VEXLUME__.invoke(c, a), [cmd, args ?? {}]);

export const textOf = (page, sel) => page.locator(sel).first().textContent({ timeout: 1000 }).catch(() => null);
export const waitText = (page, sel, want) =>
  waitFor(`text of ${sel} should be ${JSON.stringify(want)}`, async () => {
    const v = await textOf(page, sel);
    return { ok: v === want, value: v };
  });
export const gone = (page, sel) =>
  waitFor(`${sel} should disappear`, async () => {
    const n = await page.locator(sel).count();
    return { ok: n === 0, value: n };
  });
export function check(cond, message) {
  if (!cond) throw new Error(message);
}

// One browser test from start to end: a fresh home (`setup` may add files and
// variables to it before the start, and answer { exe } to run another
// executable), the program, Chromium with one page at
// the program's address, then the named cases that `body` answers, each run
// in turn and followed by a screenshot in --out. Prints "N passed, N failed"
// (errors on the page count as one failure) and cleans up whatever happened.
export async function runBrowserTest(name, body, { setup, viewport = { width: 1600, height: 1000 } } = {}) {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out", path.join(os.tmpdir(), "vx-browser-artefacts")));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  fs.mkdirSync(out, { recursive: true });
  const home = testHome();
  let program;
  let browser;
  const cleanups = [];
  const pageErrors = [];
  try {
    const prepared = setup ? await setup({ home, exe, cleanups }) : undefined;
    program = startProgram(prepared?.exe ?? exe, home.env);
    const url = await program.url;
    browser = await launchChromium(chromiumPath);
    const page = await browser.newPage({ viewport });
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const cases = await body({ page, url, home, out, program, browser, exe, cleanups });
    let passed = 0;
    const failed = [];
    for (const c of cases) {
      try {
        await c.body();
        passed++;
      } catch (e) {
        failed.push(c.name);
        console.error(`case ${c.name} failed: ${String(e?.stack ?? e)}`);
      }
      await page.screenshot({ path: path.join(out, `${name}-${c.name}.png`), fullPage: true }).catch(() => {});
    }
    if (pageErrors.length) {
      failed.push("page-errors");
      console.error(`errors on the page:\n${pageErrors.join("\n")}`);
    }
    console.log(`${name}: ${passed} passed, ${failed.length} failed${failed.length ? ` (${failed.join(", ")})` : ""}`);
    if (failed.length) {
      console.error(`--- program output ---\n${program.output()}${logTail(home)}`);
      process.exitCode = 1;
    }
  } catch (e) {
    console.error(String(e?.stack ?? e));
    if (program) console.error(`--- program output ---\n${program.output()}${logTail(home)}`);
    process.exitCode = 1;
  } finally {
    await browser?.close().catch(() => {});
    if (program) await stopProgram(program.child);
    for (const c of cleanups.reverse()) await Promise.resolve(c()).catch(() => {});
    fs.rmSync(home.root, { recursive: true, force: true });
  }
}
