// Measures the flow editor with 2 and with 200 cards through the real
// program: the time from each mouse move of a card drag, and from each key
// typed in the inspector, to the end of the frame that shows it; and the
// frame times while zooming out. A measurement, not a test: it prints the
// figures (and writes them to <out>/flow-timing.json) and fails only when
// the page does not work. Each input waits for the frames of the one before,
// so that a sample is the cost of one input and not of a queue.
// Usage: node flow_timing.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, invokeIn, launchChromium, option, patience, startProgram, stopProgram, testHome, waitFor } from "./harness.mjs";

const SAMPLER = "latent:latent.sample";
const PROMPT = "prompt:text.optimize";

// A saved graph of n cards on a grid, mostly samplers (cards with many fields).
function grid(types, n) {
  const nodes = [];
  const positions = {};
  for (let i = 0; i < n; i++) {
    const key = i % 4 === 3 ? PROMPT : SAMPLER;
    const nt = types.find((t) => t.key === key);
    const params = {};
    for (const [k, s] of Object.entries(nt.params?.properties ?? {})) if ("default" in s) params[k] = s.default;
    const id = `c${i}`;
    nodes.push({ id, type: key, params, enabled: true, retries: 0, timeout_ms: null });
    // Away from the canvas's edges, where a drag would pan the view.
    positions[id] = [200 + (i % 20) * 300, 200 + Math.floor(i / 20) * 260];
  }
  return {
    graph: { nodes, edges: [] }, positions, sizes: {}, maskBases: {}, groups: [], expandedFrom: {}, exposed: {},
    viewport: { x: 0, y: 0, zoom: 1 },
  };
}

// In the page: the time from an input event to the end of the next frame.
function instrument() {
  window.__vxLatency = [];
  window.__vxFrames = [];
  const after = (t0) => requestAnimationFrame(() => setTimeout(() => window.__vxLatency.push(performance.now() - t0), 0));
  for (const type of ["pointermove", "keydown"]) addEventListener(type, () => after(performance.now()), true);
  let last = performance.now();
  const tick = (t) => {
    window.__vxFrames.push(t - last);
    last = t;
    window.__vxFrameLoop = requestAnimationFrame(tick);
  };
  window.__vxFrameLoop = requestAnimationFrame(tick);
}

const reset = (page) => page.evaluate(() => {
  window.__vxLatency = [];
  window.__vxFrames = [];
});
// Lets the page finish the frames an input caused, so that samples do not queue up.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
const read = (page) => page.evaluate(() => ({ latency: [...window.__vxLatency], frames: [...window.__vxFrames] }));

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))] ?? 0;
  const mean = s.reduce((a, b) => a + b, 0) / (s.length || 1);
  return { n: s.length, mean: +mean.toFixed(1), p50: +q(0.5).toFixed(1), p95: +q(0.95).toFixed(1), max: +(s.at(-1) ?? 0).toFixed(1) };
}

async function measure(page, n) {
  const name = `timing-${n}`;
  await page.locator(`[data-saved-graph="${name}"]`).click();
  await waitFor(`${n} cards`, async () => {
    const c = await page.locator(".react-flow__node").count();
    return { ok: c === n, value: c };
  }, 30000);
  await page.waitForTimeout(800);
  const card = page.locator('.react-flow__node[data-id="c1"] .vx-node-head');

  // Drag: 120 moves of 4 px (a short drag of half a second).
  const b = await card.boundingBox();
  await page.mouse.move(b.x + 20, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + 24, b.y + b.height / 2 + 2);
  // The press selects the card (inspector, resize handles): let that settle first.
  await page.waitForTimeout(800);
  await reset(page);
  for (let i = 0; i < 120; i++) {
    await page.mouse.move(b.x + 24 + i * 4, b.y + b.height / 2 + 2 + i);
    await settle(page);
  }
  await page.waitForTimeout(300);
  const drag = await read(page);
  await page.mouse.up();
  await page.waitForTimeout(400);

  // Typing into the selected card's step count.
  await page.locator('[data-inspect="c1"] [data-param=steps] input').click();
  await page.keyboard.press("End");
  await page.waitForTimeout(300);
  await reset(page);
  for (let i = 0; i < 30; i++) {
    await page.keyboard.type(String(i % 10));
    await settle(page);
  }
  await page.waitForTimeout(400);
  const typing = await read(page);
  await page.locator('[data-inspect="c1"] [data-param=steps] input').blur();

  // Zoom out over the canvas with the wheel.
  const pane = await page.locator("[data-panel=canvas]").boundingBox();
  await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
  await page.waitForTimeout(300);
  await reset(page);
  for (let i = 0; i < 30; i++) {
    await page.mouse.wheel(0, 60);
    await page.waitForTimeout(16);
  }
  await page.waitForTimeout(300);
  const zoom = await read(page);
  return {
    cards: n,
    dragPerMove: stats(drag.latency),
    dragFrames: stats(drag.frames),
    typingPerKey: stats(typing.latency),
    zoomFrames: stats(zoom.frames),
  };
}

async function main() {
  const exe = path.resolve(option("exe"));
  const out = path.resolve(option("out"));
  const chromiumPath = option("chromium", "/usr/bin/chromium");
  fs.mkdirSync(out, { recursive: true });
  const home = testHome();
  const program = startProgram(exe, home.env);
  let browser;
  try {
    browser = await launchChromium(chromiumPath);
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.goto(await program.url);
    await page.getByRole("link", { name: "工作流" }).click();
    await page.locator("[data-palette-type]").first().waitFor({ timeout: patience });
    const types = await invokeIn(page, "flow_list_node_types");
    for (const n of [2, 200]) await invokeIn(page, "flow_save_graph", { name: `timing-${n}`, doc: grid(types, n) });
    await page.reload();
    await page.locator("[data-saved-graph=timing-200]").waitFor({ timeout: patience });
    await page.evaluate(instrument);
    page.on("dialog", (d) => void d.accept());
    const results = [];
    for (const n of [2, 200, 2, 200]) results.push(await measure(page, n));
    // The second round of each size counts; the first warms the page up.
    const [small, large] = results.slice(2);
    const ratio = (a, b) => +(a / (b || 1)).toFixed(2);
    const summary = {
      dragMs: {
        two: small.dragPerMove.mean, twoHundred: large.dragPerMove.mean, ratio: ratio(large.dragPerMove.mean, small.dragPerMove.mean),
        medianRatio: ratio(large.dragPerMove.p50, small.dragPerMove.p50),
      },
      typingMs: {
        two: small.typingPerKey.mean, twoHundred: large.typingPerKey.mean, ratio: ratio(large.typingPerKey.mean, small.typingPerKey.mean),
        medianRatio: ratio(large.typingPerKey.p50, small.typingPerKey.p50),
      },
      zoomFrameP95Ms: { two: small.zoomFrames.p95, twoHundred: large.zoomFrames.p95 },
      dragFrameMaxMs: { two: small.dragFrames.max, twoHundred: large.dragFrames.max },
    };
    fs.writeFileSync(path.join(out, "flow-timing.json"), JSON.stringify({ summary, results }, null, 2));
    console.log(JSON.stringify(summary, null, 2));
    // Sanity only: the page answered at all.
    check(large.dragPerMove.n > 60 && large.typingPerKey.n > 10, "too few samples: the page did not answer");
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
