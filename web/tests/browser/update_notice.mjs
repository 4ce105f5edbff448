// Browser test of the update notice through the real program, each case with
// its own program run from a private folder (an install replaces that folder)
// and its own update manifest from the HTTP stand-in: an install with a
// throttled download that shows its figures and restarts into the new
// executable, a tampered download without a length (no percentage, the
// failure shown as it came), and a manifest with nothing new.
// Usage: node update_notice.mjs --exe <vexlume> --standin <vexlume-http-standin>
//        --chromium <chromium> --out <folder>
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { check, option, patience, runBrowserTest, startProgram, stopProgram, testHome, waitFor, waitText } from "./harness.mjs";
import { serveHttp, updateKey } from "./setups.mjs";

// The package: a new "vexlume" that records that it was started, padded with
// bytes gzip cannot shrink so that the throttled download takes a while.
function makePackage(dir, secret) {
  const stage = path.join(dir, "stage");
  fs.mkdirSync(stage);
  // The updater installs only an ELF program of this machine, so the new
  // "vexlume" is a small one built here, its file padded at the end.
  const src = path.join(dir, "mark.c");
  fs.writeFileSync(src, `#include <stdio.h>
#include <stdlib.h>
int main(void) {
  const char* mark = getenv("VX_RESTART_MARK");
  FILE* f = mark ? fopen(mark, "w") : NULL;
  if (!f) return 1;
  fputs("restarted\\n", f);
  return fclose(f) != 0;
}
`);
  const program = path.join(stage, "vexlume");
  execFileSync("cc", ["-o", program, src]);
  fs.appendFileSync(program, crypto.randomBytes(320000));
  const pkg = path.join(dir, "pkg.tgz");
  execFileSync("tar", ["-czf", pkg, "-C", stage, "vexlume"]);
  execFileSync("minisign", ["-S", "-s", secret, "-m", pkg, "-t", "version:0.1.8"], { stdio: "ignore" });
  return { pkg, signature: fs.readFileSync(`${pkg}.minisig`).toString("base64") };
}

// Two stand-ins: one for the packages (a throttled one, a tampered one sent
// without a length), one for the manifests that name them: /new.json,
// /tampered.json and /none.json (204).
async function startServers(dir, cleanups) {
  const { secret, pubkey } = updateKey(dir);
  const { pkg, signature } = makePackage(dir, secret);
  const packages = await serveHttp(path.join(dir, "packages"), [
    { path: "/pkg.tgz", file: pkg, rate: 150000 },
    { path: "/bad.tgz", file: pkg, rate: 150000, flip_byte: 5000, no_length: true },
  ], cleanups);
  const manifest = (name) => JSON.stringify({
    version: "0.1.8", notes: "新版本说明",
    platforms: { "linux-x86_64": { url: `${packages}/${name}`, signature } },
  });
  const base = await serveHttp(path.join(dir, "manifests"), [
    { path: "/new.json", body: manifest("pkg.tgz") },
    { path: "/tampered.json", body: manifest("bad.tgz") },
    { path: "/none.json", status: 204 },
  ], cleanups);
  return { base, key: pubkey };
}

// The program linked into a folder of its own: an install exchanges that
// folder, never the build's.
function privateProgram(root, exe, name) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir);
  const copy = path.join(dir, "vexlume");
  try {
    fs.linkSync(exe, copy);
  } catch {
    fs.copyFileSync(exe, copy);
    fs.chmodSync(copy, 0o755);
  }
  return copy;
}

let servers;
await runBrowserTest("web_browser_update_notice", ({ page, url, home, exe, browser, cleanups }) => {
  // A second program with its own home and manifest, on a page of its own.
  const other = async (name, manifest, body) => {
    const h = testHome();
    h.env.VEXLUME_UPDATE_ENDPOINT = `${servers.base}/${manifest}`;
    h.env.VEXLUME_UPDATE_PUBKEY = servers.key;
    const prog = startProgram(privateProgram(h.root, exe, "app"), h.env);
    const p = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    try {
      await p.goto(`${(await prog.url).split("#")[0]}#/settings`);
      await body(p);
    } finally {
      await p.screenshot({ path: path.join(option("out"), `web_browser_update_notice-${name}.png`) }).catch(() => {});
      await p.close();
      await stopProgram(prog.child);
      fs.rmSync(h.root, { recursive: true, force: true });
    }
  };
  return [
    { name: "nothing-new", body: () => other("nothing-new", "none.json", async (p) => {
      await waitText(p, "[data-section=update] [data-field=check-status]", "当前已是最新版本");
      check((await p.locator("[data-field=update-indicator]").count()) === 0, "the header shows an update");
    }) },
    { name: "tampered", body: () => other("tampered", "tampered.json", async (p) => {
      const badge = p.locator("[data-action=update-open]");
      await badge.waitFor({ timeout: patience });
      await badge.click();
      await p.locator("[data-field=update-panel] [data-action=install]").click();
      const shown = await waitFor("the install should fail", async () => {
        const v = await p.locator("[data-field=update-panel] [data-field=install-status]").textContent({ timeout: 500 }).catch(() => null);
        return { ok: v !== null, value: v };
      }, 30000);
      check(shown.startsWith("下载/安装失败："), `unexpected failure text ${shown}`);
      const size = await p.locator("[data-field=update-panel] [data-field=size]").textContent();
      check(/^\d+\.\d MB$/.test(size), `the size without a length should be one figure, got ${size}`);
      check((await p.locator("[data-field=percent]").count()) === 0, "a percentage without a length");
    }) },
    { name: "install", body: async () => {
      await page.goto(`${url.split("#")[0]}#/settings`);
      const badge = page.locator("[data-action=update-open]");
      await badge.waitFor({ timeout: patience });
      check((await badge.getAttribute("title")) === "有新版本 v0.1.8，点击查看", "wrong tooltip");
      await badge.click();
      await waitText(page, "[data-field=update-panel] [data-field=notes]", "新版本说明");
      await page.locator("[data-field=update-panel] [data-action=install]").click();
      const seen = await waitFor("a percentage below 100", async () => {
        const v = await page.locator("[data-field=update-panel] [data-field=percent]").textContent({ timeout: 500 }).catch(() => null);
        return { ok: v !== null && /^\d+%$/.test(v) && v !== "100%", value: v };
      });
      const size = await page.locator("[data-field=update-panel] [data-field=size]").textContent();
      check(/^\d+\.\d MB \/ \d+\.\d MB$/.test(size), `the size should read "x.x MB / y.y MB", got ${size} at ${seen}`);
      await page.screenshot({ path: path.join(option("out"), "web_browser_update_notice-progress.png") });
      // The restart runs the installed executable, which leaves its mark.
      await waitFor("the new executable should start", async () => ({ ok: fs.existsSync(home.env.VX_RESTART_MARK), value: null }), 30000);
    } },
  ];
}, {
  setup: async ({ home, exe, cleanups }) => {
    const dir = path.join(home.root, "update");
    fs.mkdirSync(dir);
    servers = await startServers(dir, cleanups);
    home.env.VEXLUME_UPDATE_ENDPOINT = `${servers.base}/new.json`;
    home.env.VEXLUME_UPDATE_PUBKEY = servers.key;
    home.env.VX_RESTART_MARK = path.join(home.root, "restarted");
    return { exe: privateProgram(home.root, exe, "app") };
  },
});
