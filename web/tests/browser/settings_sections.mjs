// Browser test of the settings sections through the real program: the
// workspace folder through the path prompt, the chat-completions fields
// stored together, the MCP address without its token and its settings, the
// FFmpeg probe and path, the clean-up counts, and an offered release (from
// the HTTP stand-in) in the header's indicator and its panel, and when the
// checks go out (on the page's clock, counted on the stand-in's request log).
// Usage: node settings_sections.mjs --exe <vexlume> --standin <vexlume-http-standin>
//        --chromium <chromium> --out <folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, patience, runBrowserTest, steady, waitFor, waitText } from "./harness.mjs";
import { answerPrompt, serveHttp, updateKey } from "./setups.mjs";

const TOKEN = "tok-6b1e0c2a-never-shown";
let checks; // the number of manifest requests so far

// Serves an update manifest offering 0.1.8, signed by a fresh key.
async function startUpdateServer(home, cleanups) {
  const dir = path.join(home.root, "update");
  fs.mkdirSync(dir);
  const manifest = {
    version: "0.1.8",
    notes: "修复导出时的崩溃",
    pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { url: "http://127.0.0.1:1/pkg.tgz", signature: "c2ln" } },
  };
  const base = await serveHttp(dir, [{ path: "/latest.json", body: JSON.stringify(manifest) }], cleanups);
  home.env.VEXLUME_UPDATE_ENDPOINT = `${base}/latest.json`;
  checks = () => fs.readFileSync(path.join(dir, "requests.jsonl"), "utf8").split("\n").filter((l) => l.includes("/latest.json")).length;
  home.env.VEXLUME_UPDATE_PUBKEY = updateKey(dir).pubkey;
}

async function setup({ home, cleanups }) {
  await startUpdateServer(home, cleanups);
}

const value = (page, field) => page.locator(`[data-field=${field}]`).inputValue();
async function waitValue(page, field, want) {
  await waitFor(`[data-field=${field}] should hold ${JSON.stringify(want)}`, async () => {
    const v = await value(page, field).catch(() => null);
    return { ok: v === want, value: v };
  });
}
// Types into a field and leaves it.
async function enter(page, field, text) {
  const el = page.locator(`[data-field=${field}]`);
  await el.fill(text);
  await el.blur();
}

await runBrowserTest("web_browser_settings_sections", ({ page, url, home }) => {
  const open = async () => {
    await page.goto(`${url.split("#")[0]}#/settings`);
    await page.locator("[data-section=cleanup]").waitFor({ timeout: patience });
  };
  const pickFolder = async (answer) => {
    await page.locator("[data-action=workspace-pick]").click();
    await answerPrompt(page, "open", answer);
  };
  const status = (section) => `[data-section=${section}] [data-field=status]`;
  return [
    { name: "workspace", body: async () => {
      await open();
      const chosen = path.join(home.root, "资产 库");
      fs.mkdirSync(path.join(home.root, "side"));
      await pickFolder(path.join(home.root, "side", "..", "资产 库"));
      await waitText(page, "[data-field=workspace-path]", `当前工作路径：${fs.realpathSync(home.root)}/资产 库`);
      check(fs.statSync(chosen).isDirectory(), "the workspace folder should exist");
      await pickFolder("relative/folder");
      await waitText(page, status("workspace"), "工作路径必须是绝对路径");
      await pickFolder("/");
      await waitText(page, status("workspace"), "工作路径不能是根目录、主目录或系统目录");
    } },
    { name: "chat-service", body: async () => {
      await open();
      await waitFor("the fields should be loaded", async () => ({ ok: await page.locator("[data-field=llm_model]").isEnabled(), value: null }));
      const row = await page.locator("[data-field=llm_model]").evaluate((e) => getComputedStyle(e.closest(".vx-field")).display);
      check(row === "flex", `a settings field laid out as ${row}`);
      await enter(page, "llm_api_key", "sk-test-123");
      await enter(page, "llm_base_url", "http://127.0.0.1:9/v1");
      await waitText(page, status("llm"), "已保存");
      await open();
      await waitValue(page, "llm_base_url", "http://127.0.0.1:9/v1");
      await enter(page, "llm_model", "qwen-test");
      await waitText(page, status("llm"), "已保存");
      await open();
      await waitValue(page, "llm_model", "qwen-test");
      await waitValue(page, "llm_api_key", "sk-test-123");
      await waitValue(page, "llm_base_url", "http://127.0.0.1:9/v1");
      check((await page.locator("[data-field=llm_api_key]").getAttribute("type")) === "password", "the key is not a password field");
      await enter(page, "llm_api_key", "");
      await waitText(page, status("llm"), "已保存");
      await open();
      await waitValue(page, "llm_model", "qwen-test");
      await waitValue(page, "llm_api_key", "");
    } },
    { name: "mcp", body: async () => {
      // A discovery file as a running endpoint leaves it.
      const file = path.join(home.env.APPDATA, "vexlume", "mcp.json");
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, JSON.stringify({ app: "vexlume", host: "127.0.0.1", port: 38311, token: TOKEN, pid: 1 }));
      await open();
      await waitText(page, "[data-field=mcp-address]", "本机地址：127.0.0.1:38311");
      check(!(await page.content()).includes(TOKEN), "the token is in the page");
      await enter(page, "mcp-port", "");
      await waitValue(page, "mcp-port", "38300");
      await enter(page, "mcp-allow", "  127.0.0.1, 10.0.0.0/8  ");
      await page.locator("[data-field=mcp-lan]").check();
      await open();
      await waitValue(page, "mcp-port", "38300");
      await waitValue(page, "mcp-allow", "127.0.0.1, 10.0.0.0/8");
      check(await page.locator("[data-field=mcp-lan]").isChecked(), "LAN access was not stored");
      check(!(await page.content()).includes(TOKEN), "the token is in the page");
    } },
    { name: "ffmpeg", body: async () => {
      await open();
      const version = execFileSync("ffmpeg", ["-version"], { encoding: "utf8" });
      const shown = await waitFor("FFmpeg should be ready", async () => {
        const v = await page.locator("[data-field=ffmpeg-version]").textContent({ timeout: 1000 }).catch(() => null);
        return { ok: !!v, value: v };
      });
      check(version.includes(shown), `the version ${shown} is not the one ffmpeg reports`);
      const link = page.locator("[data-field=ffmpeg-help]");
      check((await link.getAttribute("target")) === "_blank", "the help link does not open outside");
      check(/^https?:\/\//.test(await link.getAttribute("href")), "the help link is not an http(s) address");
      await page.locator("[data-field=ffmpeg-path]").fill(path.join(home.root, "no-such-ffmpeg"));
      await page.locator("[data-action=ffmpeg-save]").click();
      await page.locator("[data-field=ffmpeg-state]").waitFor();
      await open();
      await waitValue(page, "ffmpeg-path", path.join(home.root, "no-such-ffmpeg"));
    } },
    { name: "cleanup", body: async () => {
      // Made after the start: the start-up clean-up would take them first. A
      // removed folder counts once, whatever it holds.
      const output = path.join(home.env.VEXLUME_HOME, "output");
      fs.mkdirSync(path.join(output, "job_work", "sub"), { recursive: true });
      fs.writeFileSync(path.join(output, "job_work", "sub", "a.bin"), Buffer.alloc(2048));
      fs.writeFileSync(path.join(output, "run.log"), "x".repeat(1024));
      await open();
      // The sections above grow as their reads come back, the release check
      // last: the button is clicked once that check has ended and it is at rest.
      await waitText(page, "[data-section=update] [data-action=update-check]", "检查更新");
      const button = page.locator("[data-action=cleanup]");
      await steady("the clean-up button at rest", () => button.boundingBox());
      await button.click();
      await waitText(page, status("cleanup"), "已删除 1 个文件夹、1 个文件，释放 3.0 KB");
      check(!fs.existsSync(path.join(output, "job_work")) && !fs.existsSync(path.join(output, "run.log")), "nothing removed");
    } },
    { name: "update-offer", body: async () => {
      await open();
      const badge = page.locator("[data-action=update-open]");
      await badge.waitFor({ timeout: patience });
      check((await badge.getAttribute("title")) === "有新版本 v0.1.8，点击查看", "wrong tooltip");
      await badge.click();
      await waitText(page, "[data-field=update-panel] [data-field=new-version]", "新版本 v0.1.8");
      await waitText(page, "[data-field=update-panel] [data-field=current-version]", "当前 v0.1.7");
      await waitText(page, "[data-field=update-panel] [data-field=notes]", "修复导出时的崩溃");
      await waitText(page, "[data-section=update] [data-field=new-version]", "新版本 v0.1.8");
    } },
    { name: "update-timing", body: async () => {
      const count = (what, want) => waitFor(what, async () => ({ ok: checks() === want, value: checks() }));
      const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.clock.install();
      const before = checks();
      await open();
      await page.locator("[data-action=update-open]").waitFor({ timeout: patience });
      // The page's own check has ended once its button is back.
      await waitText(page, "[data-section=update] [data-action=update-check]", "检查更新");
      // The header and the page ask as they come up: one request when the
      // page's section came while the header's check was in flight (the check
      // module's own test proves the sharing), two when a slow machine drew
      // it after that answer.
      const base = checks();
      check(base === before + 1 || base === before + 2, `checks for the indicator and the page: ${base - before}`);
      await focus(); // too soon after the last check: nothing
      await page.clock.runFor(61_000);
      await focus();
      await count("a check on focus after 60 s, none before", base + 1);
      await page.clock.runFor(119_500);
      await count("the check every 180 s", base + 2);
      await page.locator("[data-action=update-check]").click();
      await count("the forced check", base + 3);
      // A check that went out early would show here as one too many.
      await steady("no other check", async () => checks(), (n) => n === base + 3);
    } },
  ];
}, { setup });
