// Browser test of flow runs from the editor through the real program: a
// load-image → preview run with its live cards, log and cached second run;
// a run to a middle card; a slow plugin run (the plugin stand-in, delayed by
// its control file) cancelled from the toolbar while a second one waits in
// the queue and is cancelled from its row; the memory curve from a fake
// nvidia-smi first on PATH; measured estimates afterwards; an agent's run
// over MCP (a loopback JSON-RPC call) in the open page's run log.
// Each case leaves a screenshot in --out.
// Usage: node flow_run.mjs --exe <vexlume> --chromium <chromium> --standins <workers/bin> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, gone, invokeIn, option, patience, runBrowserTest, textOf, waitFor, waitText } from "./harness.mjs";
import { doc, installSmi, openSaved, png, slowPlugin } from "./setups.mjs";

const card = (page, id, field) => `.vx-node[data-node-id="${id}"] [data-field=${field}]`;
const lastLog = (page) =>
  page.locator(".vx-run-log li").evaluateAll((els) => els.at(-1)?.textContent ?? null);
const runId = (page) => page.locator(".vx-run-log").getAttribute("data-run");

async function waitRunEnd(page, want, timeout = 30000) {
  return waitFor(`the run log should end ${want}`, async () => {
    const v = await lastLog(page);
    return { ok: v === want, value: v };
  }, timeout);
}

let image;
let control;

const AGENT_TOKEN = "browser-agent-token";

// One MCP tool call as an agent makes it; answers the tool's value.
async function agentCall(mcpUrl, name, args) {
  const r = await fetch(mcpUrl, {
    method: "POST",
    headers: { Authorization: `Bearer ${AGENT_TOKEN}`, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  const reply = await r.json();
  check(reply.result && !reply.result.isError, `${name} should answer: ${JSON.stringify(reply)}`);
  return JSON.parse(reply.result.content[0].text);
}

await runBrowserTest("web_browser_flow_run", async ({ page, url, program }) => {
  page.on("dialog", (d) => void d.accept());
  await page.goto(url);
  await page.locator(".vx-nav").waitFor({ timeout: patience });

  const open = (name, d) => openSaved(page, name, d);
  const run = () => page.locator("[data-action=run]").click();

  const cases = [];
  const test = (name, body) => cases.push({ name, body });

  test("image-preview", async () => {
    await open("看图", doc(
      [{ id: "src", type: "core:image", params: { path: image } }, { id: "show", type: "core:preview" }],
      [["src", "image", "show", "value"]],
    ));
    await run();
    await waitRunEnd(page, "工作流执行完成");
    const kinds = await page.locator(".vx-run-log li").evaluateAll((els) => els.map((e) => `${e.dataset.kind}:${e.dataset.node ?? ""}`));
    for (const k of ["run_started:", "node_started:src", "node_succeeded:src", "node_started:show", "node_succeeded:show", "run_finished:"])
      check(kinds.includes(k), `the log should hold ${k}: ${kinds}`);
    await waitText(page, card(page, "src", "node-status"), "完成");
    await waitText(page, card(page, "show", "node-status"), "完成");
    const img = page.locator('.vx-node[data-node-id="show"] [data-output] img');
    await waitFor("the preview should show the PNG", async () => {
      const w = await img.evaluate((e) => e.complete ? e.naturalWidth : 0).catch(() => 0);
      return { ok: w === 640, value: w };
    });

    await run();
    await waitText(page, card(page, "show", "node-status"), "命中缓存");
    await waitRunEnd(page, "工作流执行完成");

    await page.locator("[data-field=run-refresh]").check();
    await run();
    await waitRunEnd(page, "工作流执行完成");
    const word = await page.locator(card(page, "show", "node-status")).textContent();
    check(word === "完成", `with the cache ignored the preview should read 完成, not ${word}`);
    await page.locator("[data-field=run-refresh]").uncheck();
  });

  // The agent's run is quiet, yet its start and end reach the page's run
  // log; the cards keep the page's own last run.
  test("agent-run", async () => {
    const mcpUrl = program.output().match(/^MCP: (http:\/\/127\.0\.0\.1:\d+\/mcp)$/m)?.[1];
    check(mcpUrl, "the program should print its MCP endpoint");
    const graph = doc(
      [{ id: "src", type: "core:image", params: { path: image } }, { id: "show", type: "core:preview" }],
      [["src", "image", "show", "value"]],
    ).graph;
    const submitted = await agentCall(mcpUrl, "vexlume_run_graph", { graph, label: "代理看图" });
    const id = submitted.execution_id;
    await waitFor("the run log should show the agent's run", async () => {
      const v = await runId(page);
      return { ok: v === id, value: v };
    });
    await waitRunEnd(page, "工作流执行完成");
    const kinds = await page.locator(".vx-run-log li").evaluateAll((els) => els.map((e) => e.dataset.kind));
    check(JSON.stringify(kinds) === JSON.stringify(["run_started", "run_finished"]), `the agent run's log: ${kinds}`);
    check(await page.locator(".vx-run-log").getAttribute("data-outside") === "true", "the log should mark the run as submitted elsewhere");
    await waitText(page, "[data-field=run-outside]", "这次运行不是从本页提交的（例如智能体通过 MCP 提交），卡片不随它变化");
    const word = await page.locator(card(page, "show", "node-status")).textContent();
    check(word === "完成", `the card should keep the page's own run, not read ${word}`);
    const status = await agentCall(mcpUrl, "vexlume_run_status", { execution_id: id });
    check(status.state === "done", `the agent should read its run done: ${JSON.stringify(status)}`);
  });

  test("run-to-here", async () => {
    await open("到中间", doc(
      [{ id: "src", type: "core:image", params: { path: image } }, { id: "dil", type: "mask:mask.dilate", params: { radius: 2 } },
       { id: "show", type: "core:preview" }],
      [["src", "image", "dil", "mask"], ["dil", "mask", "show", "value"]],
    ));
    await page.locator('.vx-node[data-node-id="dil"] [data-action=run-to]').click();
    await waitFor("the run should end", async () => {
      const v = await lastLog(page);
      return { ok: v === "工作流执行完成" || v === "工作流执行失败", value: v };
    });
    await waitText(page, card(page, "show", "node-message"), "不在「跑到这里」范围内，已跳过");
    await waitText(page, card(page, "show", "node-status"), "已跳过");
    const outcome = await invokeIn(page, "flow_get_run", { executionId: await runId(page) });
    for (const n of outcome.nodes) {
      const shown = await page.locator(`.vx-node[data-node-id="${n.nodeId}"] [data-field=node-run]`).getAttribute("data-status");
      const want = n.cached && n.status === "succeeded" ? "cached" : n.status;
      check(shown === want, `${n.nodeId}: card ${shown}, reply ${want}`);
    }
    check(outcome.nodes.find((n) => n.nodeId === "show")?.status === "skipped", "the reply should skip the preview");
    // The estimate learns from the run: a dilation of 640×480 takes measurable time.
    await waitFor("the estimate should show a measured time", async () => {
      const t = await page.locator(card(page, "dil", "node-estimate")).textContent().catch(() => null);
      return { ok: !!t && t.startsWith("≈"), value: t };
    });
  });

  test("cancel-and-queue", async () => {
    await open("慢流程", doc(
      [{ id: "src", type: "core:image", params: { path: image } }, { id: "slow", type: "slow:stamp" },
       { id: "show", type: "core:preview" }],
      [["src", "image", "slow", "input"], ["slow", "out", "show", "value"]],
    ));
    await run();
    await waitText(page, card(page, "slow", "node-status"), "运行中");
    await waitFor("the slow card's bar should move", async () => {
      const v = await page.locator(`.vx-node[data-node-id="slow"] progress`).evaluate((e) => e.value).catch(() => null);
      return { ok: v > 0, value: v };
    });
    check(await page.locator('.vx-run-log li[data-kind=node_started][data-node=slow]').textContent() === "slow 第 1/1 次尝试",
      "the slow card should start its first of one attempts");
    const first = await runId(page);
    await page.locator("[data-field=graph-name]").fill("第二个");
    await run();
    await page.locator("[data-field=graph-name]").fill("第三个");
    await run();
    const labels = () => page.locator("[data-queue-entry] [data-field=queue-label]").allTextContents();
    await waitFor("both waiting runs should be queued in order", async () => {
      const v = await labels();
      return { ok: JSON.stringify(v) === JSON.stringify(["第二个", "第三个"]), value: v };
    });
    check((await page.locator("[data-field=queue-current]").textContent()) === "正在运行：慢流程", "the current run should be marked");
    await page.locator("[data-queue-entry] button").first().click();
    await waitFor("the cancelled row should leave", async () => {
      const v = await labels();
      return { ok: JSON.stringify(v) === JSON.stringify(["第三个"]), value: v };
    });
    await page.locator("[data-action=clear-queue]").click();
    await gone(page, "[data-queue-entry]");

    // The memory curve has samples of this run only.
    await waitFor("the memory curve should gain samples", async () => {
      const n = Number(await page.locator("[data-field=memory-curve]").getAttribute("data-samples").catch(() => 0));
      return { ok: n >= 2, value: { samples: n, log: await lastLog(page), card: await textOf(page, card(page, "slow", "node-status")) } };
    });
    check((await runId(page)) === first, "the cards should still show the running run");
    await page.locator("[data-action=run-cancel]").click();
    await waitRunEnd(page, "工作流已取消");
    await waitText(page, card(page, "slow", "node-status"), "已取消");
    await waitText(page, "[data-field=queue-current]", "没有正在运行的工作流");
  });

  test("retry", async () => {
    // A slow run an earlier case left going would hold this one in the queue.
    if ((await textOf(page, "[data-field=queue-current]")) !== "没有正在运行的工作流") {
      await page.locator("[data-action=run-cancel]").click().catch(() => {});
      await waitText(page, "[data-field=queue-current]", "没有正在运行的工作流");
    }
    fs.writeFileSync(control, JSON.stringify({ "vexlume-plugin-standin": { "*": { fail: "error", message: "盖章失败" } } }));
    await open("重试", doc(
      [{ id: "src", type: "core:image", params: { path: image } }, { id: "slow", type: "slow:stamp", retries: 1 },
       { id: "show", type: "core:preview" }],
      [["src", "image", "slow", "input"], ["slow", "out", "show", "value"]],
    ));
    await run();
    // A failed run's log ends with its error, after the run's end.
    await waitFor("the run should fail", async () => {
      const v = await page.locator(".vx-run-log li[data-kind=run_finished]").allTextContents();
      return { ok: v.includes("工作流执行失败"), value: v };
    });
    // The error line follows the run's reply, which may come after its end event.
    await waitFor("the log should end with the worker's error", async () => {
      const err = await lastLog(page);
      return { ok: err.includes("盖章失败"), value: err };
    });
    const starts = await page.locator(".vx-run-log li[data-kind=node_started][data-node=slow]").allTextContents();
    check(JSON.stringify(starts) === JSON.stringify(["slow 第 1/2 次尝试", "slow 第 2/2 次尝试"]), `attempts: ${starts}`);
    await waitText(page, card(page, "slow", "node-status"), "失败");
  });

  test("missing-model", async () => {
    const types = await invokeIn(page, "flow_list_node_types");
    // A model-needing card whose required inputs an image loader can feed.
    const nt = types.find((t) => t.requires.length > 0 && t.inputs.every((i) => !i.required || i.type === "image"));
    check(nt, "no node type that needs a model and takes only images");
    const d = doc([{ id: "src", type: "core:image", params: { path: image } }, { id: "m", type: nt.key }],
      nt.inputs.filter((i) => i.required).map((i) => ["src", "image", "m", i.name]));
    await open("缺模型", d);
    await page.locator('.vx-node[data-node-id="m"] [data-action=run-to]').click();
    const want = await page.evaluate((g) => window.__VEXLUME__.invoke("flow_run", { graph: g, executionId: "missing-model-probe", targets: ["m"] })
      .then(() => null, (e) => String(e?.message ?? e)), d.graph);
    check(want?.startsWith("运行前缺少模型，请先在「模型」面板补齐："), `the refusal should name the missing models: ${want}`);
    await waitText(page, "[data-field=run-refusal]", want);
  });

  return cases;
}, {
  setup: ({ home }) => {
    image = path.join(home.root, "in.png");
    fs.writeFileSync(image, png(640, 480));
    // The plugin whose runtime is the plugin stand-in, slowed by its control file.
    control = slowPlugin(home.env.VEXLUME_HOME, path.resolve(option("standins")));
    installSmi(path.join(home.root, "bin"), path.join(home.root, "smi"));
    home.env.PATH = `${path.join(home.root, "bin")}:${home.env.PATH}`;
    home.env.VEXLUME_MCP_TOKEN = AGENT_TOKEN;
  },
});
