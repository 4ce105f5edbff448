// Browser test of the event stream across reloads: the page is reloaded 20
// times in quick succession (each load listens for the queue event, so each
// opens a stream), and the page after the last reload still receives the event
// that a command emits. The streams of pages gone stop counting against the
// server's limit at once, and the bridge opens its stream again on its own.
// Usage: node reload_events.mjs --exe <vexlume> --chromium <chromium>
import path from "node:path";
import { launchChromium, option, startProgram, stopProgram, testHome, waitFor } from "./harness.mjs";

// In the page: listen for the queue event through the bridge and count deliveries.
function listenForQueue() {
  const b = window.__VEXLUME__;
  window.vxQueueEvents = 0;
  const handler = b.transformCallback(() => { window.vxQueueEvents += 1; });
  return b.invoke("plugin:event|listen", { event: "flow://queue", target: { kind: "Any" }, handler });
}

async function main() {
  const exe = path.resolve(option("exe"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  const home = testHome();
  const program = startProgram(exe, home.env);
  let browser;
  try {
    const url = await program.url;
    browser = await launchChromium(chromiumPath);
    const page = await browser.newPage();
    await page.goto(url);
    for (let i = 0; i < 20; ++i) {
      await page.waitForFunction(() => window.__VEXLUME__ !== undefined);
      await page.evaluate(listenForQueue);
      await page.reload({ waitUntil: "domcontentloaded" });
    }
    await page.waitForFunction(() => window.__VEXLUME__ !== undefined);
    await page.evaluate(listenForQueue);
    // Clearing the queue announces the queue: the event must reach this page.
    await waitFor("the last page should receive the queue event", async () => {
      await page.evaluate(() => window.__VEXLUME__.invoke("flow_clear_queue"));
      const n = await page.evaluate(() => window.vxQueueEvents);
      return { ok: n > 0, value: n };
    }, 20000);
    console.log("reload_events: events still arrive after 20 quick reloads");
  } finally {
    if (browser) await browser.close();
    await stopProgram(program.child);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
