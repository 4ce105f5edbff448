// Browser test of the launch credential against another server on the same
// loopback address: the program's page links to a second loopback server on
// another port, the browser follows the link and then opens that server's own
// page, and that server records everything it is sent. None of it may be a
// credential that the program's /invoke accepts; the program's own page keeps
// working throughout.
// Usage: node credential.mjs --exe <vexlume> --chromium <chromium>
import http from "node:http";
import path from "node:path";
import { check, launchChromium, option, patience, startProgram, stopProgram, testHome, waitFor } from "./harness.mjs";

// The other local program: answers every request with a small page and keeps
// the request line and fields.
function otherServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>other</title><p>another program</p>");
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, seen, port: server.address().port })));
}

// POST <origin><path> with the given fields; the status.
function post(origin, target, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(origin + target, { method: "POST", headers: { "Content-Type": "application/json", ...headers } },
      (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
    req.on("error", reject);
    req.end("{}");
  });
}

async function main() {
  const exe = path.resolve(option("exe"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  const home = testHome();
  const other = await otherServer();
  const program = startProgram(exe, home.env);
  let browser;
  try {
    const url = new URL(await program.url);
    const prefix = url.pathname.replace(/\/$/, "");
    browser = await launchChromium(chromiumPath);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url.href);
    await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
    const version = () => page.evaluate(() => window.__VEXLUME__.invoke("plugin:app|version"));
    check((await version()) === "0.1.7", "the program's own page cannot call commands");

    // The page links to the other server, and the browser follows the link.
    const otherOrigin = `http://127.0.0.1:${other.port}`;
    await page.evaluate((href) => {
      const a = document.createElement("a");
      a.href = href;
      a.id = "vx-test-link";
      a.textContent = "other";
      document.body.append(a);
    }, `${otherOrigin}/linked/page`);
    await page.locator("#vx-test-link").click();
    await waitFor("the other server should see the followed link", async () =>
      ({ ok: other.seen.some((r) => r.url === "/linked/page"), value: other.seen.map((r) => r.url) }));
    // The same browser opens the other server on its own, at the root and at a path.
    const second = await context.newPage();
    await second.goto(`${otherOrigin}/`);
    await second.goto(`${otherOrigin}/index.html`);

    // Every cookie the other server received, tried on /invoke with the real
    // prefix (which it never learnt either).
    const text = JSON.stringify(other.seen);
    const cookies = new Set();
    for (const r of other.seen) if (r.headers.cookie) cookies.add(r.headers.cookie);
    check(!/vx_ui=/.test(text), `the other server received the program's cookie: ${text}`);
    check(!text.includes(prefix.slice(1)), `the other server learnt the path prefix: ${text}`);
    for (const cookie of [...cookies, ""]) {
      const status = await post(url.origin, `${prefix}/invoke/plugin:app%7Cversion`, cookie ? { Cookie: cookie } : {});
      check(status === 403, `/invoke accepted what the other server received (${cookie}): ${status}`);
    }
    // The page itself still works, after coming back to it.
    await page.goBack();
    await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
    check((await version()) === "0.1.7", "the page stopped working after the link");
    console.log(`credential: the other server saw ${other.seen.length} requests, none with a usable credential`);
  } finally {
    if (browser) await browser.close();
    other.server.close();
    await stopProgram(program.child);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
