// Browser test of the bridge's page report through the real program: the
// report leaves the page only once the page's first content is painted (the
// window's start-up figure and the window test read it as the page shown),
// and a reload reports again the same way.
// Usage: node page_ready.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import { check, runBrowserTest, waitFor } from "./harness.mjs";

// In the page, before any of its scripts: what the page had shown when the
// bridge sent its report.
function watchReport() {
  const send = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === "string" ? input : input.url;
    if (url.endsWith("/__vexlume__/ready") && !window.vxAtReport)
      window.vxAtReport = {
        painted: performance.getEntriesByName("first-contentful-paint").length > 0,
        text: document.getElementById("root")?.textContent.trim().length ?? 0,
      };
    return send.call(this, input, init);
  };
}

const reported = (page) =>
  waitFor("the bridge should report the page", async () => {
    const v = await page.evaluate(() => window.vxAtReport ?? null);
    return { ok: v !== null, value: v };
  });

await runBrowserTest("web_browser_page_ready", ({ page, url }) => {
  return [
    { name: "after-first-paint", body: async () => {
      await page.addInitScript(watchReport);
      await page.goto(url);
      const at = await reported(page);
      check(at.painted, `the page was reported before its first contentful paint: ${JSON.stringify(at)}`);
      check(at.text > 0, `the page was reported with nothing in it: ${JSON.stringify(at)}`);
    } },
    { name: "again-after-reload", body: async () => {
      await page.reload();
      const at = await reported(page);
      check(at.painted && at.text > 0, `the reloaded page was reported before it showed: ${JSON.stringify(at)}`);
    } },
  ];
});
