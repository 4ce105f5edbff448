// Browser test of the settings page through the real program: starts
// `vexlume --headless` in a throw-away home, drives Debian's Chromium with
// playwright-core to read the data home, get a refusal, store a new folder
// and see it survive a reload; leaves a screenshot in --out.
// Usage: node settings.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const T = {
  current: "当前生效：",
  default: "默认位置：",
  version: "当前 v0.1.7",
  saved: "已保存，重启应用后生效（新目录下需要重新下载模型，旧目录不会被自动迁移）",
  needFullPath: "请填写完整路径（例如 D:\\Brindlewick）",
};

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i > 0 && process.argv[i + 1]) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing --${name}`);
}

// A fresh stand-in for every per-user folder the program reads.
function testHome() {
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
  return { root, env };
}

// Starts the program and answers the UI address it prints on stdout.
function startProgram(exe, env) {
  const child = spawn(exe, ["--headless"], { cwd: env.HOME, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI address within 30 s; output:\n${output}`)), 30000);
    const scan = (chunk) => {
      output += chunk;
      const m = output.match(/http:\/\/127\.0\.0\.1:\d+\/\S*/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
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

async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await ended;
  clearTimeout(timer);
}

async function waitFor(what, probe, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last.ok) return last.value;
    if (Date.now() > deadline) throw new Error(`${what}: last seen ${JSON.stringify(last.value)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const textOf = (page, sel) => page.locator(sel).first().textContent({ timeout: 1000 }).catch(() => null);
const waitText = (page, sel, want) =>
  waitFor(`text of ${sel} should be ${JSON.stringify(want)}`, async () => {
    const v = await textOf(page, sel);
    return { ok: v === want, value: v };
  });
const gone = (page, sel) =>
  waitFor(`${sel} should disappear`, async () => {
    const n = await page.locator(sel).count();
    return { ok: n === 0, value: n };
  });
function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function main() {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  fs.mkdirSync(out, { recursive: true });

  const home = testHome();
  const dataHome = home.env.VEXLUME_HOME;
  const program = startProgram(exe, home.env);
  let browser;
  const pageErrors = [];
  try {
    const url = await program.url;
    const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    page.on("pageerror", (e) => pageErrors.push(String(e)));

    await page.goto(url);
    await page.locator(".vx-nav").waitFor({ timeout: 15000 });
    await page.getByRole("link", { name: "设置" }).click();
    await waitFor("the address should end in #/settings", async () => {
      const u = new URL(page.url());
      return { ok: u.hash === "#/settings" && u.pathname === "/index.html", value: page.url() };
    });

    // A fresh home: the folder in effect is VEXLUME_HOME, no custom folder yet.
    await waitText(page, "[data-field=current]", T.current + dataHome);
    await waitText(page, "[data-field=default]", T.default + path.dirname(fs.realpathSync(exe)));
    await waitText(page, "[data-field=version]", T.version);
    check((await page.locator("[data-field=input]").inputValue()) === "", "the box should start empty");

    // A relative folder is refused with the back end's text, nothing stored.
    await page.locator("[data-field=input]").fill("relative/folder");
    await page.locator("[data-action=save]").click();
    await waitText(page, "[data-field=status].vx-error", T.needFullPath);
    check(!fs.existsSync(path.join(home.root, "home", "relative")), "a refused folder was created");

    // A new folder (spaces and Chinese in its name) is created, tested and stored.
    const target = path.join(home.root, "新 数据", "目录");
    await page.locator("[data-field=input]").fill(`  ${target}  `);
    await page.locator("[data-action=save]").click();
    await waitText(page, "[data-field=status].vx-ok", T.saved);
    await gone(page, "[data-field=default]");
    await waitText(page, "[data-field=current]", T.current + dataHome);
    check(fs.statSync(target).isDirectory(), "the new folder should exist");
    check(fs.readdirSync(target).length === 0, "the write test should leave nothing behind");
    await page.screenshot({ path: path.join(out, "settings.png"), fullPage: true });

    // The choice is stored: after a reload the page still reports a custom folder.
    await page.reload();
    await waitText(page, "[data-field=current]", T.current + dataHome);
    await waitFor("the box should show the folder in effect", async () => {
      const v = await page.locator("[data-field=input]").inputValue();
      return { ok: v === dataHome, value: v };
    });
    check((await page.locator("[data-field=default]").count()) === 0, "custom folder lost after reload");
    check(pageErrors.length === 0, `errors on the page:\n${pageErrors.join("\n")}`);
    console.log("web_browser_settings: 1 passed, 0 failed");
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
