// Measures how fast each page of the studio shows through the real program:
// the first page after opening the printed link, then every page opened
// afresh from the warm program (same browser, cookie kept) and reached from
// the navigation inside the running page, each until its first meaningful paint: the page's own content with the data it reads at
// mount (the palette, the timeline, the folder listing, the data home). A
// measurement, not a test: it prints the figures (median and worst of --runs
// loads, with the commands each load sent) and writes them to
// <out>/page-speed.json; it fails only when a page does not show.
// Usage: node page_speed.mjs --exe <vexlume> --chromium <chromium> --out <folder> [--runs 7]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchChromium, option, startProgram, stopProgram, testHome } from "./harness.mjs";

// Route -> a function of the page that answers the time (ms from the
// navigation's start) once the page is usable, else false. Each is checked on
// every frame.
const PAGES = {
  home: ["", () => (document.querySelector("[data-page=home] h1") ? performance.now() : false)],
  studio: ["studio", () => (document.querySelector("[data-page=studio][data-ready] [data-lane]") ? performance.now() : false)],
  flow: ["flow", () => (document.querySelector("[data-page=flow] [data-palette-type]") ? performance.now() : false)],
  library: ["library", () => (document.querySelector("[data-page=library] [data-field=empty], [data-page=library] [data-name]")
    ? performance.now() : false)],
  settings: ["settings", () => {
    const p = document.querySelector("[data-page=settings] [data-field=current] .vx-path");
    return p && p.textContent !== "-" ? performance.now() : false;
  }],
  account: ["account", () => {
    const page = document.querySelector("[data-page=account]");
    const home = page?.querySelector("[data-field=data-home] .vx-path");
    return page && (!page.querySelector("[data-field=data-home]") || (home && home.textContent !== "-")) ? performance.now() : false;
  }],
};

async function paintTime(page, ready) {
  const h = await page.waitForFunction(ready, null, { polling: "raf", timeout: 60000 });
  return h.jsonValue();
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return { median: Math.round(s[Math.floor(s.length / 2)]), worst: Math.round(s[s.length - 1]), runs: s.length };
}

async function main() {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out", path.join(os.tmpdir(), "vx-browser-artefacts")));
  const runs = Number(option("runs", "7"));
  fs.mkdirSync(out, { recursive: true });
  const home = testHome();
  const program = startProgram(exe, home.env);
  let browser;
  try {
    const url = await program.url;
    browser = await launchChromium(option("chromium", "/usr/bin/chromium"));
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    const result = { load: fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" "), pages: {} };

    // The first page: the printed link, traded for the cookie, then the home page.
    const first = await context.newPage();
    await first.goto(url);
    result.first = Math.round(await paintTime(first, PAGES.home[1]));
    const base = first.url().replace(/#.*$/, "");
    // Bundle sizes as served (brotli) and as run.
    result.assets = await first.evaluate(() => performance.getEntriesByType("resource")
      .filter((e) => /\.(js|css)$/.test(e.name))
      .map((e) => ({ name: e.name.replace(/^.*\//, ""), transferred: e.encodedBodySize, decoded: e.decodedBodySize })));
    await first.close();

    for (const [name, [route, ready]] of Object.entries(PAGES)) {
      const times = [];
      const commands = [];
      for (let i = 0; i < runs; i++) {
        const page = await context.newPage();
        const sent = [];
        page.on("request", (r) => {
          const m = new URL(r.url()).pathname.match(/\/invoke\/([^/]+)$/);
          if (m) sent.push(decodeURIComponent(m[1]));
        });
        await page.goto(`${base}#/${route}`);
        times.push(await paintTime(page, ready));
        commands.push(sent.length);
        await page.close();
      }
      result.pages[name] = { ...stats(times), commands: Math.max(...commands) };
    }
    // Inside the running page: from the click on the page's entry in the
    // navigation to its first meaningful paint (the way between pages a user
    // takes most), away from the home page each time.
    const nav = await context.newPage();
    await nav.goto(`${base}#/`);
    await paintTime(nav, PAGES.home[1]);
    const label = { studio: "工作室", flow: "工作流", library: "资源库", settings: "设置", account: "账户" };
    for (const [name, text] of Object.entries(label)) {
      const times = [];
      for (let i = 0; i < runs; i++) {
        await nav.getByRole("link", { name: "首页" }).click();
        await paintTime(nav, PAGES.home[1]);
        const t0 = await nav.evaluate((t) => {
          const start = performance.now();
          [...document.querySelectorAll(".vx-nav a")].find((a) => a.textContent === t).click();
          return start;
        }, text);
        times.push((await paintTime(nav, PAGES[name][1])) - t0);
      }
      result.pages[name].inApp = stats(times);
    }
    await nav.close();
    result.loadAfter = fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
    fs.writeFileSync(path.join(out, "page-speed.json"), JSON.stringify(result, null, 2));
    console.log(`load average ${result.load} (after: ${result.loadAfter})`);
    for (const a of result.assets) console.log(`asset ${a.name}: ${a.transferred} B served, ${a.decoded} B decoded`);
    console.log(`first page: ${result.first} ms`);
    for (const [name, r] of Object.entries(result.pages))
      console.log(`${name.padEnd(8)} load: median ${r.median} ms, worst ${r.worst} ms over ${r.runs}; ${r.commands} commands at mount`
        + (r.inApp ? `; from the navigation: median ${r.inApp.median} ms, worst ${r.inApp.worst} ms` : ""));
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
