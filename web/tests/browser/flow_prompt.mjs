// Browser test of the prompt cards' slot editor and the speech card's trained
// voices through the real program, with the prompt stand-in linked into the
// data home: the ten slots after a run, an edited slot assembled again for
// the card's target (read back from the stand-in's request log) and kept in
// the card's "slots" parameter, the image optimiser's target, the worker's
// failure text, the editor hidden for blank slots, and the voice library's
// trained voices offered on the speech card.
// Usage: node flow_prompt.mjs --exe <vexlume> --chromium <chromium> --standins <workers/bin> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, gone, invokeIn, patience, runBrowserTest, waitFor, waitText } from "./harness.mjs";
import { control as setControl, jobsOf, linkWorkers } from "./prompt_home.mjs";
import { doc, openSaved } from "./setups.mjs";

const LABELS = ["风格", "景别", "服化道", "内容", "运镜", "光影", "环境", "声音", "配乐", "台词"];
const WORKER = "vexlume-prompt-worker";

const nodeEl = (page, id) => page.locator(`.vx-node[data-node-id="${id}"]`);

await runBrowserTest("web_browser_flow_prompt", async ({ page, url, home }) => {
  const control = (c) => setControl(home, { [WORKER]: c });
  const renders = () => jobsOf(home, WORKER, "render");

  // Opening the next workflow discards the edited one.
  page.on("dialog", (d) => void d.accept());
  await page.goto(url);
  await page.locator(".vx-nav").waitFor({ timeout: patience });
  const open = (name, d) => openSaved(page, name, d);
  const runTo = async (id) => {
    await nodeEl(page, id).locator("[data-action=run-to]").click();
    await waitText(page, `.vx-node[data-node-id="${id}"] [data-field=node-status]`, "完成");
  };
  const editSlot = async (id, slot, text) => {
    const input = nodeEl(page, id).locator(`[data-slot=${slot}] input, [data-slot=${slot}] textarea`);
    await input.fill(text);
    await input.blur();
  };

  const cases = [];
  const test = (name, body) => cases.push({ name, body });

  test("edit-slot-video-motion", async () => {
    control({});
    await open("镜头", doc([{ id: "p1", type: "prompt:text.optimize", params: { text: "一只猫在窗台", mode: "i2v" } }], []));
    await runTo("p1");
    const labels = await nodeEl(page, "p1").locator("[data-slot] > span").allTextContents();
    check(JSON.stringify(labels) === JSON.stringify(LABELS), `the ten slot labels, got ${labels}`);
    const before = renders().length;
    await editSlot("p1", "shot", "特写");
    const job = await waitFor("a render job", async () => {
      const r = renders();
      return { ok: r.length > before, value: r.at(-1) };
    });
    check(job.target === "video_motion", `target ${job.target}`);
    check(job.slots.shot === "特写" && job.slots.subject === "一只猫在窗台", `slots sent ${JSON.stringify(job.slots)}`);
    // The card shows the prompt assembled from the slots.
    await waitFor("the card's text output from the edited slots", async () => {
      const t = await nodeEl(page, "p1").locator("[data-output=text]").textContent().catch(() => "");
      return { ok: t.startsWith("[video_motion]") && t.includes("特写"), value: t };
    });
    // The returned slots are the card's parameter, as JSON text, and are saved with it.
    await page.locator("[data-action=save]").click();
    await waitFor("the saved slots parameter", async () => {
      const d = await invokeIn(page, "flow_load_graph", { name: "镜头" });
      const s = d.graph.nodes[0].params.slots;
      return { ok: typeof s === "string" && JSON.parse(s).shot === "特写", value: s };
    });
  });

  test("image-target", async () => {
    await open("画面", doc([{ id: "img", type: "prompt:image.optimize", params: { text: "雪山日出" } }], []));
    await runTo("img");
    const before = renders().length;
    await editSlot("img", "lighting", "逆光");
    const job = await waitFor("a render job", async () => {
      const r = renders();
      return { ok: r.length > before, value: r.at(-1) };
    });
    check(job.target === "image", `target ${job.target}`);
  });

  test("worker-failure", async () => {
    control({ render: { fail: "reply", line: "no answer" } });
    await editSlot("img", "camera", "推镜");
    await waitText(page, '.vx-node[data-node-id="img"] [data-field=slot-error]', "prompt worker 未返回有效结果");
    control({});
  });

  test("blank-slots-hidden", async () => {
    const slots = Object.fromEntries(["style", "shot", "subject", "action", "camera", "lighting", "environment", "audio",
      "music", "dialogue"].map((k) => [k, " "]));
    control({ optimize: { fail: "reply", line: JSON.stringify({ output: { text: "只有文本", negative: "n", slots: { ...slots, quality: "8k" } } }) } });
    await open("空槽", doc([{ id: "b1", type: "prompt:text.optimize", params: { text: "空白" } }], []));
    await runTo("b1");
    await waitText(page, '.vx-node[data-node-id="b1"] [data-output=text]', "只有文本");
    await gone(page, '.vx-node[data-node-id="b1"] [data-field=slot-editor]');
    control({});
  });

  test("trained-voice", async () => {
    await open("配音", doc([{ id: "say", type: "tts:tts.synthesize", params: { text: "你好" } }], []));
    await nodeEl(page, "say").locator(".vx-node-head").click();
    const select = page.locator('[data-inspect="say"] [data-param=voice] select');
    const options = await waitFor("the trained voices", async () => {
      const o = await select.locator("option").allTextContents().catch(() => []);
      return { ok: o.length === 3, value: o };
    });
    check(options[0] === "不用训练音色" && options.includes("旁白甲（cosyvoice3）") && options.includes("克隆乙（indextts）"),
      `choices ${options}`);
    await select.selectOption("克隆乙");
    await waitText(page, '.vx-node[data-node-id="say"] [data-param-value=voice] dd', "克隆乙");
  });

  return cases;
}, {
  setup: ({ home }) => {
    linkWorkers(home, [WORKER]);
    // One trained voice of each kind, and a folder that is neither.
    const library = path.join(home.env.VEXLUME_HOME, "output", "voice_library");
    fs.mkdirSync(path.join(library, "旁白甲"), { recursive: true });
    fs.writeFileSync(path.join(library, "旁白甲", "flow_decoder.safetensors"), "x");
    fs.mkdirSync(path.join(library, "克隆乙", "onnx_25"), { recursive: true });
    fs.mkdirSync(path.join(library, "只是文件夹"), { recursive: true });
  },
});
