// Both servers of `vexlume --headless` under load through real sockets: idle
// sockets that never finish a head, 200 from each of 127.0.0.2 and 127.0.0.3
// at each server (each re-opened the moment it is dropped), must leave the
// agent's pings and the page's commands answered; 64 SDK clients calling a
// tool in a loop for 20 s must see no "busy" and no failed connect beyond 1 %.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { TOKEN, request, startProgram } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program?.stop(); });

// `count` sockets from `source` holding an unfinished head, each re-opened when dropped.
function flood(port, source, count, head) {
  let stopped = false;
  const sockets = new Set();
  const open = () => {
    if (stopped) return;
    const s = net.connect({ host: "127.0.0.1", port, localAddress: source });
    sockets.add(s);
    s.on("connect", () => s.write(head));
    s.on("error", () => {});
    s.on("close", () => {
      sockets.delete(s);
      setTimeout(open, 1);
    });
  };
  for (let i = 0; i < count; ++i) open();
  return () => {
    stopped = true;
    for (const s of sockets) s.destroy();
  };
}

// One request with a deadline; answers { status, headers, body } or null.
function timed(url, { method = "POST", body = "", headers = {} }, ms = 3000) {
  return new Promise((resolve) => {
    const req = http.request(url, { method, agent: false, headers: { "Content-Length": Buffer.byteLength(body), ...headers } },
      (res) => {
        let text = "";
        res.setEncoding("utf8").on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
        res.on("error", () => resolve(null));
      });
    req.setTimeout(ms, () => req.destroy());
    req.once("error", () => resolve(null));
    req.end(body);
  });
}

// Calls `once` back to back for `ms`; answers [good, all].
async function tally(ms, once) {
  let good = 0, all = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    ++all;
    if (await once()) ++good;
  }
  return [good, all];
}

// The studio page as a browser holds it: the launch token traded for the
// cookie, the page secret read from the page.
async function openPage(uiLine) {
  const url = new URL(uiLine);
  const prefix = url.pathname.replace(/\/$/, "");
  const traded = await timed(uiLine, { method: "GET" });
  assert.equal(traded?.status, 303);
  const cookie = traded.headers["set-cookie"][0].split(";")[0];
  const page = await timed(`${url.origin}${prefix}/`, { method: "GET", headers: { Cookie: cookie } });
  const secret = page.body.match(/name="vexlume-page" content="([0-9a-f]{64})"/)[1];
  return { origin: url.origin, prefix, headers: { Cookie: cookie, "X-Vexlume-Page": secret } };
}

test("idle sockets from two addresses leave the agent's pings and the page's commands answered", async () => {
  const page = await openPage(program.uiUrl);
  const uiPort = Number(new URL(program.uiUrl).port);
  const stops = [];
  for (const source of ["127.0.0.2", "127.0.0.3"]) {
    stops.push(flood(program.port, source, 200, "POST /mcp HTTP/1.1\r\n"));
    stops.push(flood(uiPort, source, 200, `POST ${page.prefix}/invoke/x HTTP/1.1\r\n`));
  }
  try {
    await new Promise((r) => setTimeout(r, 1000));  // the flood in place
    const ping = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" });
    const [pings, invokes] = await Promise.all([
      tally(10000, async () => {
        const r = await timed(program.url, { body: ping, headers: { Authorization: `Bearer ${TOKEN}` } });
        return r?.status === 200 && r.body === '{"jsonrpc":"2.0","id":1,"result":{}}';
      }),
      tally(10000, async () => {
        const r = await timed(`${page.origin}${page.prefix}/invoke/plugin:app%7Cversion`, { body: "{}", headers: page.headers });
        return r?.status === 200 && r.body === '"0.1.7"';
      }),
    ]);
    console.log(`agent pings answered: ${pings[0]} of ${pings[1]}; page commands answered: ${invokes[0]} of ${invokes[1]}`);
    assert.ok(pings[1] > 0 && pings[0] >= 0.9 * pings[1], `pings ${pings[0]}/${pings[1]}`);
    assert.ok(invokes[1] > 0 && invokes[0] >= 0.9 * invokes[1], `commands ${invokes[0]}/${invokes[1]}`);
  } finally {
    for (const stop of stops) stop();
  }
});

test("64 SDK clients calling a tool for 20 s are almost never told busy", async () => {
  let ok = 0, busy = 0, failed = 0, other = 0;
  const end = Date.now() + 20000;
  const one = async () => {
    let client;
    try {
      client = new Client({ name: "vexlume-load", version: "1.0.0" });
      await client.connect(new StreamableHTTPClientTransport(new URL(program.url),
        { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } } }));
    } catch {
      ++failed;
      return;
    }
    while (Date.now() < end) {
      try {
        const r = await client.callTool({ name: "vexlume_list_queue", arguments: {} });
        if (r.isError) ++other;
        else ++ok;
      } catch (e) {
        if (/busy/.test(String(e?.message))) ++busy;
        else if (/fetch failed|ECONN|socket/i.test(String(e?.message ?? e))) ++failed;
        else ++other;
      }
    }
    await client.close().catch(() => {});
  };
  await Promise.all(Array.from({ length: 64 }, one));
  const all = ok + busy + failed + other;
  console.log(`64 clients, 20 s: ${all} calls, ${ok} answered, ${busy} busy, ${failed} failed connects, ${other} other failures`);
  assert.ok(all > 0);
  assert.equal(other, 0);
  assert.ok(busy + failed <= 0.01 * all, `${busy} busy and ${failed} failed of ${all}`);
});
