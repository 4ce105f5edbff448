// The flow editor right after runs, through the real program with the
// stand-in workers linked where the program looks for its workers and a file
// in place for every model file but the H3 video model's: the cards of the
// text-to-image and the CosyVoice chain templates clear of each other on the
// live page once their results are in, the chain's card states, players and
// run log back after a visit to the studio, and a pre-run refusal gone once
// the worker and model it named are in place and the dependency tab finds
// nothing lacking. A screenshot per case in --out.
// Usage: node flow_after_run.mjs --exe <vexlume> --chromium <chromium> --standins <workers/bin> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, gone, invokeIn, option, patience, runBrowserTest, steady, waitFor, waitText } from "./harness.mjs";
import { cardBoxes, checksSettled, covering, openFlow, placeModelFiles, select, tab } from "./setups.mjs";

const HELD_BACK = "h3";
const DEPS_OK = "本图需要的插件和模型都已就绪";

// A second of 24 kHz mono 16-bit silence.
function wav() {
  const data = 24000 * 2;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + data, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(24000, 24);
  b.writeUInt32LE(48000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(data, 40);
  return b;
}

const link = (from, to) => {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.symlinkSync(from, to);
};

// What the page shows of the last run: each card's state, the players and
// pictures of the results, and the log's lines.
const runShown = (page) => page.evaluate(() => ({
  states: [...document.querySelectorAll(".vx-node")].map((e) =>
    `${e.dataset.nodeId}:${e.querySelector("[data-field=node-run]")?.dataset.status ?? "-"}`).sort(),
  players: document.querySelectorAll(".vx-node audio, .vx-node video, .vx-node [data-output] img").length,
  log: document.querySelectorAll(".vx-run-log li").length,
}));

await runBrowserTest("web_browser_flow_after_run", async ({ page, url, home }) => {
  page.on("dialog", (d) => void d.accept());
  const data = home.env.VEXLUME_HOME;
  await page.goto(url);
  await openFlow(page);
  const templates = await invokeIn(page, "flow_list_templates");
  const voice = path.join(data, "voice.wav");
  fs.writeFileSync(voice, wav());
  // Every model's files but the held-back ones, as the program lists them.
  const models = await invokeIn(page, "flow_list_models");
  for (const m of models.models) if (!m.id.startsWith(HELD_BACK)) placeModelFiles(data, models, m.files);

  // Opens a template from the dock, as a user does, and waits for its cards.
  const open = async (id) => {
    const t = templates.find((x) => x.id === id);
    await tab(page, "templates");
    await page.locator(`[data-template="${id}"]`).click();
    await waitFor(`the cards of ${id}`, async () => {
      const n = await page.locator(".react-flow__node").count();
      return { ok: n === t.nodes.length, value: n };
    });
    await checksSettled(page);
    return t;
  };
  const runToEnd = async (t) => {
    await page.locator("[data-action=run]").click();
    await waitFor(`the run of ${t.id} should end`, async () => {
      const last = await page.locator(".vx-run-log li").evaluateAll((els) => els.at(-1)?.textContent ?? null);
      return { ok: last === "工作流执行完成", value: last };
    });
    for (const n of t.nodes)
      await page.locator(`.vx-node[data-node-id="${n.id}"] [data-field=node-run]:is([data-status=succeeded], [data-status=cached])`)
        .waitFor({ timeout: patience });
  };
  // The boxes once the results have come in and the cards rest.
  const clearAfterRun = async (t) => {
    const boxes = await steady(`the cards of ${t.id} after the run`, () => cardBoxes(page),
      (b) => b.length === t.nodes.length, 0);
    const over = covering(boxes);
    check(over.length === 0, `${t.id}: cards cover each other after the run: ${over.join(", ")}`);
  };

  return [
    { name: "t2i-cards-clear-after-run", body: async () => {
      const t = await open("t2i");
      // A user looks at a card before running: the layout is theirs from here on.
      await select(page, "prompt");
      await runToEnd(t);
      await page.locator('.vx-node[data-node-id="preview"] [data-output] img').waitFor({ timeout: patience });
      await clearAfterRun(t);
    } },
    { name: "tts-cv-cards-clear-after-run", body: async () => {
      const t = await open("tts-cv");
      await select(page, "voice");
      await page.locator('[data-inspect="voice"] [data-param=path] input').fill(voice);
      await checksSettled(page);
      await runToEnd(t);
      await clearAfterRun(t);
    } },
    { name: "run-shown-after-a-studio-visit", body: async () => {
      // The chain's run of the case before is the page's last run.
      const before = await runShown(page);
      check(before.players >= 3 && before.states.every((s) => /:(succeeded|cached)$/.test(s)), `the run shown: ${JSON.stringify(before)}`);
      await page.getByRole("link", { name: "工作室" }).click();
      await page.locator("[data-page=studio]").waitFor({ timeout: patience });
      await page.getByRole("link", { name: "工作流" }).click();
      await waitFor("the last run shown again", async () => {
        const now = await runShown(page);
        return { ok: JSON.stringify(now) === JSON.stringify(before), value: { now, before } };
      });
    } },
    { name: "refusal-goes-once-ready", body: async () => {
      const t = await open("h3-t2v");
      await page.locator("[data-action=run]").click();
      const refusal = page.locator("[data-field=run-refusal]");
      await refusal.waitFor({ timeout: patience });
      await page.locator(".vx-run-log [data-kind=error]").waitFor({ timeout: patience });
      // The worker and the model it named put in place by hand.
      const graph = {
        nodes: t.nodes.map((n) => ({ id: n.id, type: n.type, params: n.params, enabled: true, retries: 0, timeout_ms: null })),
        edges: t.edges.map(({ from, from_port, to, to_port }) => ({ from, from_port, to, to_port })),
      };
      const lacking = await invokeIn(page, "flow_check_graph", { graph });
      check(lacking.workers_missing.length > 0 && lacking.models.some((m) => m.state !== "ready"), `lacking: ${JSON.stringify(lacking)}`);
      const standins = path.resolve(option("standins"));
      for (const w of new Set(lacking.workers_missing.map((x) => x.program))) link(path.join(standins, path.basename(w)), w);
      const list = await invokeIn(page, "flow_list_models");
      for (const m of lacking.models.filter((x) => x.state !== "ready")) placeModelFiles(data, list, list.models.find((x) => x.id === m.id).files);
      // Still refused while nothing has looked again.
      check(await refusal.count() === 1, "the refusal should stay until the check passes");
      await tab(page, "deps");
      await waitText(page, "[data-field=deps-ok]", DEPS_OK);
      await gone(page, "[data-field=run-refusal]");
      await gone(page, ".vx-run-log [data-kind=error]");
    } },
  ];
}, {
  viewport: { width: 1600, height: 1000 },
  setup: ({ home }) => {
    const data = home.env.VEXLUME_HOME;
    const standins = path.resolve(option("standins"));
    for (const w of ["vexlume-prompt-worker", "vexlume-flux-worker"]) link(path.join(standins, w), path.join(data, "target", "release", w));
    link(path.join(standins, "vexlume-cosyvoice3-worker"),
      path.join(data, "worker", "cosyvoice3-worker", "target", "release", "vexlume-cosyvoice3-worker"));
    fs.mkdirSync(path.join(data, ".standin"), { recursive: true });
  },
});
