// A real MCP client against `vexlume --headless`: the SDK's Streamable HTTP
// transport connects (token in the header, and once as "?token="), lists the
// tools and calls them; failures arrive as McpError -32603 with our texts.
// Raw requests check the notification and method answers, and calls from
// 127.0.0.2 meet the remote-caller policy and are audited.
import assert from "node:assert/strict";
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
    [{ name: "vexlume_list_queue" }, "vexlume_list_queue is not available in this build yet"],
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
  assert.equal(JSON.parse(unknown.body).result.protocolVersion, "2025-06-18");
});

test("remote callers meet the policy and are audited", async () => {
  const remote = "127.0.0.2";
  const admin = await callTool(program.url, "vexlume_stop_all_services", {}, remote);
  assert.deepEqual(admin.error, {
    code: -32603,
    message: "远端调用不能使用 vexlume_stop_all_services：这个工具会改动本机，需在本机设置 VEXLUME_MCP_REMOTE_ADMIN=1",
  });
  const outside = await callTool(program.url, "vexlume_probe_video", { path: "/etc/hosts" }, remote);
  assert.equal(outside.error.message, "远端调用的路径必须在数据目录或工作路径内：/etc/hosts");
  const local = await callTool(program.url, "vexlume_probe_video", { path: "/etc/hosts" });
  assert.equal(local.error.message, "vexlume_probe_video is not available in this build yet");
  const exported = await callTool(program.url, "vexlume_export_package", { path: "/tmp/x.vxlflow", name: "n" }, remote);
  assert.match(exported.error.message, /^远端调用只能把工作流包导出到输出目录 .*output（导出后可用 GET \/output\/<文件名> 取回）；本机界面不受此限制。$/);
  // Calls from 127.0.0.2 that the policy allows reach the dispatcher.
  const listed = await callTool(program.url, "vexlume_recent_calls", { only_failed: true, limit: 4 }, remote);
  const audit = JSON.parse(listed.result.content[0].text);
  assert.deepEqual(audit.calls.map((c) => [c.tool, c.ok, c.args]), [
    ["vexlume_export_package", false, ["path", "name"]],
    ["vexlume_probe_video", false, ["path"]],
    ["vexlume_probe_video", false, ["path"]],
    ["vexlume_stop_all_services", false, []],
  ]);
  assert.equal(audit.calls[3].error, admin.error.message);
});
