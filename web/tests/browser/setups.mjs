// Data-home set-ups the browser tests share: a small PNG, a fake nvidia-smi
// first on PATH, flow documents (and opening one saved; a new one, placing
// and selecting cards; a tab of the resource dock; the cards' boxes and the
// pairs that cover each other), a plugin run by the
// plugin stand-in, the
// HTTP stand-in serving a route script, an update signing key, and answering
// the path prompt that stands in for the file dialogs.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { check, invokeIn, option, patience, waitFor } from "./harness.mjs";

// A small RGB PNG, so that a preview has a real image to show.
export function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push((x * 255) / width, (y * 255) / height, 128);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(Buffer.from(rows))), chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A fake nvidia-smi answering from files in `dir`: the GPU query with one
// 24 GiB card ("reading"), no compute processes, and the run feed ("feed",
// read again for every line, so a test may rewrite both) every 200 ms from
// one process that starts nothing more, as the real tool's loop does: a feed
// that forked twice a line could end early on a machine short of processes.
export function installSmi(bin, dir) {
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "reading"), "Test GPU, 24576, 1024\n");
  fs.writeFileSync(path.join(dir, "feed"), "3072, 24576, 40\n");
  const script = `#!/bin/sh
case "$1" in
  --query-gpu=name,*) /bin/cat '${dir}/reading' ;;
  --query-compute-apps=*) ;;
  --query-gpu=memory.used,*) exec /usr/bin/perl -e '$|=1; while (1) { open(my $f, "<", $ARGV[0]) or exit 1; print <$f>; close $f; select(undef, undef, undef, 0.2) }' '${dir}/feed' ;;
esac
`;
  fs.writeFileSync(path.join(bin, "nvidia-smi"), script, { mode: 0o755 });
}

// A saved workflow from nodes and edges, laid out left to right.
// A flow document of `nodes` side by side and [from, port, to, port] edges.
export function doc(nodes, edges) {
  const positions = Object.fromEntries(nodes.map((n, i) => [n.id, [40 + i * 320, 80]]));
  return {
    graph: {
      nodes: nodes.map((n) => ({ enabled: true, retries: 0, timeout_ms: null, params: {}, ...n })),
      edges: edges.map(([from, from_port, to, to_port]) => ({ from, from_port, to, to_port })),
    },
    positions, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {}, viewport: null,
  };
}

// A plugin whose one node ("{name}:stamp", image in, image out) runs on the
// plugin stand-in, which takes `delayMs` per job; answers the stand-in's
// control file, which a test may rewrite.
export function slowPlugin(data, standins, { name = "slow", delayMs = 60000 } = {}) {
  fs.mkdirSync(path.join(data, "plugins", name), { recursive: true });
  fs.writeFileSync(path.join(data, "plugins", name, "plugin.json"), JSON.stringify({
    name, version: "1.0", runtime: { command: [path.join(standins, "vexlume-plugin-standin")] },
    nodes: [{
      capability: "stamp", title: "慢盖章",
      inputs: [{ name: "input", label: "入", type: "image", required: true }],
      outputs: [{ name: "out", label: "出", type: "image", required: true }],
    }],
  }));
  const control = path.join(data, ".standin", "control.json");
  fs.mkdirSync(path.dirname(control), { recursive: true });
  fs.writeFileSync(control, JSON.stringify({ "vexlume-plugin-standin": { "*": { stderr: ["25%", "50%"], delay_ms: delayMs } } }));
  return control;
}

// Starts the HTTP stand-in (--standin) on `routes` in `dir`, stopped by the
// test's clean-up; answers its base address.
export async function serveHttp(dir, routes, cleanups) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "routes.json"), JSON.stringify({ routes }));
  const portFile = path.join(dir, "port");
  const server = spawn(path.resolve(option("standin")),
    ["--script", path.join(dir, "routes.json"), "--port-file", portFile, "--log", path.join(dir, "requests.jsonl")],
    { stdio: "ignore" });
  cleanups.push(() => server.kill("SIGTERM"));
  const port = await waitFor("the stand-in's port file", async () => {
    const t = fs.existsSync(portFile) ? fs.readFileSync(portFile, "utf8").trim() : "";
    return { ok: /^\d+$/.test(t), value: t };
  });
  return `http://127.0.0.1:${port}`;
}

// A fresh minisign key pair in `dir` for signing update packages: answers
// the secret key's path and the public key as the program reads it (base64).
export function updateKey(dir) {
  const secret = path.join(dir, "k.sec");
  execFileSync("minisign", ["-G", "-W", "-p", path.join(dir, "k.pub"), "-s", secret], { stdio: "ignore" });
  return { secret, pubkey: fs.readFileSync(path.join(dir, "k.pub")).toString("base64") };
}

// Saves `d` as the workflow `name` and opens it on a freshly shown flow
// page; done once the canvas holds exactly its cards.
export async function openSaved(page, name, d) {
  await invokeIn(page, "flow_save_graph", { name, doc: d });
  await page.getByRole("link", { name: "设置" }).click();
  await page.getByRole("link", { name: "工作流" }).click();
  await checksSettled(page);
  await page.locator(`[data-saved-graph="${name}"]`).click();
  // By name and cards: the page may first show the previous document again,
  // which can hold the same card ids.
  const want = d.graph.nodes.map((n) => n.id).sort();
  await waitFor(`${name} should be open`, async () => {
    const shown = await page.locator("[data-field=graph-name]").inputValue().catch(() => "");
    const ids = await page.locator(".vx-node").evaluateAll((els) => els.map((e) => e.dataset.nodeId).sort());
    const status = await page.locator("[data-field=flow-status]").allTextContents();
    const saved = await page.locator("[data-saved-graph]").evaluateAll((els) => els.map((e) => e.dataset.savedGraph));
    return { ok: shown === name && JSON.stringify(ids) === JSON.stringify(want), value: { shown, ids, status, saved } };
  });
  await checksSettled(page);
}

// An empty canvas through the page's "new" button.
export async function newDoc(page) {
  await page.locator("[data-action=new]").click();
  await waitFor("the canvas should be empty", async () => {
    const n = await page.locator(".react-flow__node").count();
    return { ok: n === 0, value: n };
  });
}

// Places a card by double-clicking its palette entry; answers its node id
// once the card has its final layout (see checksSettled).
export async function place(page, key) {
  const before = await page.locator(`.vx-node[data-node-type="${key}"]`).count();
  await page.locator(`[data-palette-type="${key}"]`).dblclick();
  const card = page.locator(`.vx-node[data-node-type="${key}"]`).nth(before);
  await card.waitFor({ timeout: patience });
  await checksSettled(page);
  return card.getAttribute("data-node-id");
}

// Selects a card by its head; done once the inspector shows it.
export async function select(page, id) {
  await page.locator(`.react-flow__node[data-id="${id}"] .vx-node-head`).click();
  await page.locator(`[data-inspect="${id}"]`).waitFor({ timeout: patience });
}

// Puts model files in place under the listing's models root (`list` is
// flow_list_models' answer): each file one byte, or sparse at its size when
// the entry gives one.
export function placeModelFiles(data, list, files) {
  const root = path.isAbsolute(list.models_root) ? list.models_root : path.join(data, list.models_root);
  for (const f of files) {
    const file = path.join(root, f.target);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, "x");
    if (f.bytes > 0) fs.truncateSync(file, f.bytes);
  }
}

// Goes from the page shown to the flow editor and waits for its palette.
export async function openFlow(page) {
  await page.locator(".vx-nav").waitFor({ timeout: patience });
  await page.getByRole("link", { name: "工作流" }).click();
  await page.locator("[data-page=flow] [data-palette-type]").first().waitFor({ timeout: patience });
}

// Opens a tab of the flow editor's resource dock, unless it is open.
export async function tab(page, id) {
  if ((await page.locator("[data-panel=dock]").getAttribute("data-tab")) !== id) await page.locator(`[data-dock-tab=${id}]`).click();
  await page.locator(`[data-dock-panel=${id}]`).waitFor({ timeout: patience });
}

// The cards' boxes on the screen, by id.
export const cardBoxes = (page) => page.locator(".react-flow__node").evaluateAll((els) => els.map((e) => {
  const r = e.getBoundingClientRect();
  return { id: e.dataset.id, x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
}));
// The pairs of cards that cover each other, with the size of the overlap.
export function covering(boxes) {
  const out = [];
  for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
    const a = boxes[i], b = boxes[j];
    const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
    const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
    if (w > 0 && h > 0) out.push(`${a.id}/${b.id} ${w}x${h}`);
  }
  return out;
}

// Waits until the validator's and the estimate's answers shown on the flow
// page are those of the graph shown: their lines move the cards' buttons and
// the side panel's lists, and a click aimed while they arrive lands beside
// its target.
export const checksSettled = (page) =>
  waitFor("the graph's checks and estimate should have arrived", async () => {
    const v = await page.locator("[data-page=flow]").getAttribute("data-checks").catch(() => null);
    return { ok: v === "settled", value: v };
  });

// Fills the path prompt of a "save" or "open" dialog, checking its title
// when one is given, and answers the path it suggested.
export async function answerPrompt(page, kind, value, title) {
  const prompt = page.locator(`[data-vexlume-dialog=${kind}]`);
  await prompt.waitFor({ timeout: patience });
  if (title !== undefined) {
    const shown = await prompt.locator("[data-role=title]").textContent();
    check(shown === title, `dialog title ${shown}`);
  }
  const suggested = await prompt.locator("[data-role=path]").inputValue();
  await prompt.locator("[data-role=path]").fill(value);
  await prompt.locator("[data-action=ok]").click();
  await prompt.waitFor({ state: "detached", timeout: patience });
  return suggested;
}
