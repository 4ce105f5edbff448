// Shared pieces of the MCP client tests: a throw-away home and config folder,
// a free port, starting `vexlume --headless` with a known token and reading
// the MCP endpoint it prints, stopping it, and raw HTTP requests (optionally
// from another loopback source address).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const TOKEN = "mcp-client-test-token";

export function testHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vx-mcp-client-"));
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
  delete env.VEXLUME_MCP_REMOTE_ADMIN;
  delete env.VEXLUME_MCP_ALLOW;
  return { root, env, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts the program on a free MCP port and answers { child, url, uiUrl, port }.
export async function startProgram(extraEnv = {}) {
  const exe = process.env.VEXLUME_EXE;
  if (!exe) throw new Error("VEXLUME_EXE is not set");
  const home = testHome();
  const env = { ...home.env, VEXLUME_MCP_PORT: String(await freePort()), VEXLUME_MCP_TOKEN: TOKEN, ...extraEnv };
  const child = spawn(exe, ["--headless"], { cwd: env.HOME, env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no MCP endpoint within 30 s; output:\n${output}`)), 30000);
    child.stdout.setEncoding("utf8").on("data", (chunk) => {
      output += chunk;
      const m = output.match(/^MCP: (http:\/\/127\.0\.0\.1:(\d+)\/mcp)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.setEncoding("utf8").on("data", (c) => (output += c));
    child.once("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once("exit", (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`program ended early (${code ?? sig}); output:\n${output}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(timer);
    }
    home.remove();
  };
  // The studio's one-time link, printed before the MCP line.
  const uiUrl = output.match(/^UI: (http:\/\/\S+)$/m)?.[1];
  return { child, url, uiUrl, port: Number(new URL(url).port), home, stop };
}

// One raw request; answers { status, headers, body }.
export function request(url, { method = "POST", body = "", headers = {}, source } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method,
      localAddress: source,
      headers: { Authorization: `Bearer ${TOKEN}`, "Content-Length": Buffer.byteLength(body), ...headers },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8").on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.once("error", reject);
    req.end(body);
  });
}

// A tools/call over raw HTTP; answers the parsed JSON-RPC message.
export async function callTool(url, name, args, source) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } });
  const r = await request(url, { body, source });
  return JSON.parse(r.body);
}
