// A real MCP client against `vexlume --headless`: the SDK's Streamable HTTP
// transport connects (token in the header, and once as "?token="), lists the
// tools and calls them; failures arrive as McpError -32603 with our texts.
// Raw requests check the notification and method answers, and calls from
// 127.0.0.2 meet the remote-caller policy and are audited. An agent's whole
// road: upload, run, poll, download.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { TOKEN, callTool, request, startProgram } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program?.stop(); });

async function connect(url, headers = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: "vexlume-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

test("the SDK connects, lists the 58 tools and calls one", async () => {
  const { client, transport } = await connect(program.url, { Authorization: `Bearer ${TOKEN}` });
  assert.deepEqual(client.getServerVersion(), { name: "vexlume", version: "0.1.7" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const { tools } = await client.listTools();
  assert.equal(tools.length, 58);
  assert.equal(tools[0].name, "vexlume_get_guide");
  assert.equal(tools[57].name, "vexlume_reply_feedback");

  const result = await client.callTool({ name: "vexlume_recent_calls", arguments: { limit: 5 } });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  const audit = JSON.parse(result.content[0].text);
  assert.equal(audit.capacity, 200);

  // Failures are JSON-RPC errors with the Chinese texts.
  const failures = [
    [{ name: "vexlume_nope" }, "未知工具: vexlume_nope"],
    [{ name: "vexlume_list_queue", arguments: { x: 1 } }, "vexlume_list_queue 不认参数「x」；可用参数：无"],
    [{ name: "vexlume_get_feedback", arguments: { id: "../x" } }, "反馈号「../x」不合法（只允许字母、数字、- 与 _）"],
  ];
  for (const [params, text] of failures) {
    await assert.rejects(client.callTool(params), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32603);
      assert.ok(e.message.includes(text), e.message);
      return true;
    });
  }
  // The session DELETE gets a 405, which the SDK accepts.
  await transport.terminateSession();
  await client.close();
});

test("the token may come once as ?token=", async () => {
  const { client } = await connect(`${program.url}?token=${encodeURIComponent(TOKEN)}`);
  assert.equal((await client.listTools()).tools.length, 58);
  await client.close();
  const refused = await request(program.url, { body: "{}", headers: { Authorization: "Bearer wrong" } });
  assert.equal(refused.status, 401);
});

test("notifications, methods and the answer form over raw HTTP", async () => {
  const note = await request(program.url, { body: '{"jsonrpc":"2.0","method":"notifications/initialized"}' });
  assert.equal(note.status, 202);
  assert.equal(note.body, "");
  const get = await request(program.url, { method: "GET" });
  assert.equal(get.status, 405);
  assert.equal(get.body, '{"error":"use POST"}');
  const ping = await request(program.url, { body: '{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}' });
  assert.equal(ping.body, '{"jsonrpc":"2.0","id":{"a":1},"result":{}}');
  assert.equal(ping.headers["mcp-session-id"], "vexlume-local");
  assert.equal(ping.headers["content-length"], undefined);
  const old = await request(program.url, { body: '{"id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}' });
  assert.equal(JSON.parse(old.body).result.protocolVersion, "2024-11-05");
  const unknown = await request(program.url, { body: '{"id":3,"method":"initialize","params":{"protocolVersion":"1.0"}}' });
  assert.equal(JSON.parse(unknown.body).result.protocolVersion, "1.0");
  const big = await request(program.url, { body: '{"id":18446744073709551616,"method":"ping"}' });
  assert.equal(big.body, '{"jsonrpc":"2.0","id":18446744073709551616,"result":{}}');
});

test("remote callers meet the policy and are audited", async () => {
  const remote = "127.0.0.2";
  const admin = await callTool(program.url, "vexlume_stop_all_services", {}, remote);
  assert.deepEqual(admin.error, {
    code: -32603,
    message: "远端调用不能使用 vexlume_stop_all_services：这个工具会改动本机，需在本机设置 VEXLUME_MCP_REMOTE_ADMIN=1",
  });
  const outside = await callTool(program.url, "vexlume_probe_video", { path: "/etc/none.mp4" }, remote);
  assert.equal(outside.error.message, "远端调用的路径必须在输出目录或工作路径内，且不在程序自己的文件夹里：/etc/none.mp4");
  const local = await callTool(program.url, "vexlume_probe_video", { path: "/etc/none.mp4" });
  assert.equal(local.error.message, "视频文件不存在: /etc/none.mp4");
  const exported = await callTool(program.url, "vexlume_export_package", { path: "/tmp/x.vxlflow", name: "n" }, remote);
  assert.match(exported.error.message, /^远端调用只能把工作流包导出到输出目录 .*output（导出后可用 GET \/output\/<文件名> 取回）；本机界面不受此限制。$/);
  // Calls from 127.0.0.2 that the policy allows reach the dispatcher; the
  // audit it reads holds the remote callers' calls only, not the local probe.
  const listed = await callTool(program.url, "vexlume_recent_calls", { only_failed: true, limit: 4 }, remote);
  const audit = JSON.parse(listed.result.content[0].text);
  assert.deepEqual(audit.calls.map((c) => [c.tool, c.ok, c.args]), [
    ["vexlume_export_package", false, ["path", "name"]],
    ["vexlume_probe_video", false, ["path"]],
    ["vexlume_stop_all_services", false, []],
  ]);
  assert.equal(audit.calls[2].error, admin.error.message);
});

test("an agent uploads an image and runs it through a graph", async () => {
  const png = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex");
  const up = await new Promise((resolve, reject) => {
    const req = http.request(`${program.url.replace(/\/mcp$/, "")}/files?name=Cat.PNG`, {
      method: "POST", headers: { Authorization: `Bearer ${TOKEN}`, "Content-Length": png.length },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8").on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
    });
    req.once("error", reject);
    req.end(png);
  });
  assert.equal(up.status, 200);
  assert.match(up.body.name, /^[0-9a-f-]{36}\.png$/);
  assert.equal(up.body.bytes, png.length);
  const back = await fetch(up.body.url);
  assert.deepEqual(Buffer.from(await back.arrayBuffer()), png);

  const graph = {
    nodes: [{ id: "src", type: "core:image", params: { path: up.body.path } },
            { id: "out", type: "core:preview", params: {} }],
    edges: [{ from: "src", from_port: "image", to: "out", to_port: "value" }],
  };
  const { client } = await connect(program.url, { Authorization: `Bearer ${TOKEN}` });
  const call = async (name, args) => JSON.parse((await client.callTool({ name, arguments: args })).content[0].text);
  const untilDone = async (id) => {
    for (let i = 0; i < 200; i++) {
      const s = await call("vexlume_run_status", { execution_id: id });
      if (!["unknown", "pending", "running"].includes(s.state)) return s;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`run ${id} did not end`);
  };
  // The second run is served from the cache. The loader names the upload
  // itself, a file no node of a run wrote, so neither run collects it among
  // its artifacts: the upload is fetched by its own URL.
  for (let round = 0; round < 2; round++) {
    const submitted = await call("vexlume_run_graph", { graph, requestId: `e2e-${round}` });
    assert.equal(submitted.state, "queued");
    const done = await untilDone(submitted.execution_id);
    assert.equal(done.state, "done", JSON.stringify(done));
    assert.equal(done.progress, 1);
    assert.deepEqual(done.artifacts, []);
  }
  const queue = await call("vexlume_list_queue", {});
  assert.deepEqual(queue, { current: null, pending: [], manual_limit: 32, mcp_limit: 16, ttl_min: 60 });
  await client.close();
});
