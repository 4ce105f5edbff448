// Browser test of the flow editor through the real program: the palette,
// placing cards and their defaults, choice lists, saving and reopening a
// workflow with its layout, the naming refusals, the validator's messages on
// cards, opening a speech card into its chain and back, and painting a mask.
// Each case leaves a screenshot in --out.
// Usage: node flow.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, gone, invokeIn, patience, runBrowserTest, steady, waitFor, waitText } from "./harness.mjs";
import { newDoc, place, select } from "./setups.mjs";

const CATEGORIES = ["文本", "进阶算子", "图像", "蒙版", "视频", "音频", "口型与表演", "输入", "训练", "输出"];

function findFile(root, name) {
  for (const e of fs.readdirSync(root, { withFileTypes: true })) {
    const p = path.join(root, e.name);
    if (e.isDirectory()) {
      const hit = findFile(p, name);
      if (hit) return hit;
    } else if (e.name === name) return p;
  }
  return null;
}

const props = (nt) => Object.entries(nt.params?.properties ?? {});

// What a card shows for a value: enumerations by display name.
function shown(schema, v) {
  if (v === undefined || v === null) return "";
  if (Array.isArray(schema.enum)) {
    const i = schema.enum.indexOf(v);
    if (i >= 0 && schema.enumNames?.[i] !== undefined) return schema.enumNames[i];
  }
  if (typeof v === "boolean") return v ? "是" : "否";
  return typeof v === "string" ? v : JSON.stringify(v);
}

const nodeEl = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

await runBrowserTest("web_browser_flow", async ({ page, url, home, out }) => {
  page.on("dialog", (d) => void d.accept());

  const openFlow = async () => {
    await page.locator(".vx-nav").waitFor({ timeout: patience });
    await page.getByRole("link", { name: "工作流" }).click();
    await page.locator("[data-page=flow]").waitFor({ timeout: patience });
  };
  await page.goto(url);
  await openFlow();
  const types = await invokeIn(page, "flow_list_node_types");
  const byKey = new Map(types.map((t) => [t.key, t]));
  const byTitle = (title) => types.find((t) => t.title === title);

  const cases = [];
  const test = (name, body) => cases.push({ name, body });

  test("palette", async () => {
    check(types.length === 66, `the listing should hold 66 types, not ${types.length}`);
    await waitFor("the palette should show 66 types", async () => {
      const n = await page.locator("[data-palette-type]").count();
      return { ok: n === 66, value: n };
    });
    const groups = await page.locator("[data-palette-group]").evaluateAll((els) => els.map((e) => e.dataset.paletteGroup));
    check(JSON.stringify(groups) === JSON.stringify(CATEGORIES), `palette groups: ${groups}`);
    const keys = await page.locator("[data-palette-type]").evaluateAll((els) => els.map((e) => e.dataset.paletteType));
    const want = CATEGORIES.flatMap((c) => types.filter((t) => t.category === c).map((t) => t.key));
    check(JSON.stringify(keys) === JSON.stringify(want), "palette entries out of order");
  });

  test("drop-sampler", async () => {
    await newDoc(page);
    const sampler = byTitle("采样器");
    check(sampler, "no type titled 采样器");
    const canvas = page.locator("[data-panel=canvas]");
    await page.locator(`[data-palette-type="${sampler.key}"]`).dragTo(canvas, { targetPosition: { x: 300, y: 200 } });
    const card = page.locator(`.vx-node[data-node-type="${sampler.key}"]`);
    await card.waitFor({ timeout: patience });
    for (const [name, schema] of props(sampler)) {
      const v = await card.locator(`[data-param-value="${name}"] dd`).textContent();
      const want = "default" in schema ? shown(schema, schema.default) : "";
      check(v === want, `${name}: card shows ${JSON.stringify(v)}, default ${JSON.stringify(want)}`);
    }
  });

  test("enum-names", async () => {
    await newDoc(page);
    const [nt, [name, schema]] = types
      .map((t) => [t, props(t).find(([, s]) => Array.isArray(s.enum) && Array.isArray(s.enumNames))])
      .find(([, p]) => p);
    const id = await place(page, nt.key);
    await select(page, id);
    const options = await page.locator(`[data-inspect="${id}"] [data-param="${name}"] select option`).allTextContents();
    const want = "default" in schema ? schema.enumNames : ["—", ...schema.enumNames];
    check(JSON.stringify(options) === JSON.stringify(want), `${nt.key}.${name} options: ${options}`);
  });

  let savedLayout;
  test("save-and-reopen", async () => {
    await newDoc(page);
    const sampler = byTitle("采样器");
    const id = await place(page, sampler.key);
    const head = nodeEl(page, id).locator(".vx-node-head");
    const box = await head.boundingBox();
    await page.mouse.move(box.x + 20, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 60, { steps: 8 });
    await page.mouse.move(box.x + 220, box.y + 110, { steps: 8 });
    await page.mouse.up();
    await page.locator(".react-flow__controls-zoomout").click();
    const zoom = () => page.locator(".react-flow__viewport").evaluate((e) => new DOMMatrix(getComputedStyle(e).transform).a);
    await steady("the zoom-out should come to rest", zoom, (z) => z < 1);
    await page.locator("[data-field=graph-name]").fill("测试流");
    await page.locator("[data-action=save]").click();
    await waitFor("the save should be reported", async () => {
      const t = await page.locator("[data-field=flow-status]").textContent({ timeout: 1000 }).catch(() => null);
      return { ok: !!t && t.startsWith("已保存：") && t.endsWith("测试流.json"), value: t };
    });
    await page.locator('[data-saved-graph="测试流"]').waitFor({ timeout: patience });
    check((await page.locator("[data-field=dirty]").count()) === 0, "still marked unsaved after saving");
    const file = findFile(home.root, "测试流.json");
    check(file, "no saved file 测试流.json");
    const doc = JSON.parse(fs.readFileSync(file, "utf8"));
    check(doc.graph.nodes.length === 1 && doc.graph.nodes[0].id === id, "saved graph should hold the card");
    const [x, y] = doc.positions[id];
    check(x > 160 && y > 100, `the moved position should be saved, got ${x},${y}`);
    // Only a size the user set is kept; a card never resized reopens at its own size.
    check(JSON.stringify(doc.sizes[id] ?? [0, 0]) === "[0,0]", `a card never resized should keep no size, got ${doc.sizes[id]}`);
    check(doc.viewport && doc.viewport.zoom < 1, `the zoom should be saved, got ${JSON.stringify(doc.viewport)}`);
    const layout = async () => ({
      node: await nodeEl(page, id).evaluate((e) => e.style.transform),
      width: await nodeEl(page, id).evaluate((e) => Math.round(e.getBoundingClientRect().width)),
      viewport: await page.locator(".react-flow__viewport").evaluate((e) => e.style.transform),
    });
    savedLayout = await layout();

    await page.reload();
    await openFlow();
    await page.locator('[data-saved-graph="测试流"]').click();
    await nodeEl(page, id).waitFor({ timeout: patience });
    const again = await steady("the reopened layout should come to rest", layout);
    // Layout numbers are stored as 32-bit floats: compare to that precision.
    const nums = (l) => [...`${l.node} ${l.width} ${l.viewport}`.matchAll(/-?\d+(\.\d+)?(e-?\d+)?/g)].map((m) => Number(m[0]));
    const a = nums(again);
    const b = nums(savedLayout);
    check(a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= 1e-3 * Math.max(1, Math.abs(b[i]))),
      `layout after reopening ${JSON.stringify(again)} differs from ${JSON.stringify(savedLayout)}`);
    const style = await nodeEl(page, id).evaluate((e) => e.style.width);
    check(style === "", `a card without a saved size should get no fixed width, got ${style}`);
    check((await page.locator("[data-field=graph-name]").inputValue()) === "测试流", "the name should be shown");
  });

  test("rename-onto-existing", async () => {
    await page.locator("[data-field=graph-name]").fill("另一个");
    await page.locator("[data-action=save]").click();
    await page.locator('[data-saved-graph="另一个"]').waitFor({ timeout: patience });
    await page.locator("[data-field=graph-name]").fill("测试流");
    await page.locator("[data-action=rename]").click();
    await waitText(page, "[data-field=flow-status].vx-error", "「测试流」已存在");
    check(findFile(home.root, "另一个.json"), "the refused rename should leave its source");
  });

  test("empty-name", async () => {
    await page.locator("[data-field=graph-name]").fill("   ");
    await page.locator("[data-action=save]").click();
    await waitText(page, "[data-field=flow-status].vx-error", "名称不能为空");
  });

  test("unwired-required-input", async () => {
    await newDoc(page);
    const [nt, p] = types
      .map((t) => [t, t.inputs.find((i) => i.required && !props(t).some(([n, s]) => n === i.name && "default" in s && s.default !== ""))])
      .find(([, i]) => i);
    const id = await place(page, nt.key);
    const want = `必填输入「${p.label}」既没连线也没填参数`;
    await waitFor(`the card should show ${want}`, async () => {
      const msgs = await nodeEl(page, id).locator("[data-field=node-issue]").allTextContents();
      return { ok: msgs.includes(want), value: msgs };
    });
    const listed = await page.locator(`[data-field=issue][data-node="${id}"]`).allTextContents();
    check(listed.some((t) => t.endsWith(want)), `the issue list should name it: ${listed}`);
  });

  test("expand-and-collapse", async () => {
    await newDoc(page);
    const tts = byKey.get("tts:tts.synthesize");
    check(tts?.expandable, "the speech card should be expandable");
    const id = await place(page, tts.key);
    // A card using a trained voice is refused with the back end's own text.
    await select(page, id);
    const voice = page.locator(`[data-inspect="${id}"] [data-param=voice] select`);
    await voice.selectOption("小雨");
    await nodeEl(page, id).locator("[data-action=expand]").click();
    await waitText(page, "[data-field=flow-status].vx-error",
      "这张卡选了「训练音色」，展开后算子链只认参考音频：先清空训练音色再展开");
    check((await nodeEl(page, `${id}__ref`).count()) === 0, "a refused card must not expand");
    await voice.selectOption("");
    await nodeEl(page, id).locator("[data-action=expand]").click();
    for (const s of ["ref", "tok", "voc"]) await nodeEl(page, `${id}__${s}`).waitFor({ timeout: patience });
    await gone(page, `.react-flow__node[data-id="${id}"]`);
    const edges = await page.locator(".react-flow__edge").count();
    check(edges === 3, `the chain should have its 3 edges, found ${edges}`);
    await page.screenshot({ path: path.join(out, "flow-expanded.png") });
    check((await nodeEl(page, `${id}__ref`).locator("[data-action=collapse]").count()) === 0,
      "only the output node of the chain collapses");
    // The collapse records survive saving and reopening.
    await page.locator("[data-field=graph-name]").fill("展开后");
    await page.locator("[data-action=save]").click();
    await page.locator('[data-saved-graph="展开后"]').waitFor({ timeout: patience });
    await newDoc(page);
    await page.locator('[data-saved-graph="展开后"]').click();
    await nodeEl(page, `${id}__voc`).waitFor({ timeout: patience });
    await nodeEl(page, `${id}__voc`).locator("[data-action=collapse]").click();
    await nodeEl(page, id).waitFor({ timeout: patience });
    for (const s of ["ref", "tok", "voc"]) await gone(page, `.react-flow__node[data-id="${id}__${s}"]`);
  });

  test("mask", async () => {
    await newDoc(page);
    const nt = types.find((t) => props(t).some(([n]) => n === "mask"));
    const id = await place(page, nt.key);
    await nodeEl(page, id).locator("[data-action=paint-mask]").click();
    const canvas = page.locator("[data-field=mask-canvas]");
    await canvas.waitFor({ timeout: patience });
    const b = await canvas.boundingBox();
    await page.mouse.move(b.x + b.width * 0.3, b.y + b.height * 0.3);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width * 0.7, b.y + b.height * 0.6, { steps: 10 });
    await page.mouse.up();
    await page.locator("[data-action=mask-save]").click();
    await gone(page, "[data-panel=mask-painter]");
    await select(page, id);
    const value = await page.locator(`[data-inspect="${id}"] [data-param=mask] input`).inputValue();
    check(/mask_[0-9a-f-]{36}\.png$/.test(value), `the mask parameter should hold the stored file, got ${value}`);
    const bytes = fs.readFileSync(value);
    check(bytes.subarray(1, 4).toString() === "PNG", "the stored mask should be a PNG");
    const onCard = await nodeEl(page, id).locator('[data-param-value="mask"] dd').textContent();
    check(onCard === value, `the card should show the mask path, got ${onCard}`);
  });

  return cases;
}, {
  // The trained voice the speech card picks.
  setup: ({ home }) => {
    const voice = path.join(home.env.VEXLUME_HOME, "output", "voice_library", "小雨");
    fs.mkdirSync(voice, { recursive: true });
    fs.writeFileSync(path.join(voice, "flow_decoder.safetensors"), "x");
  },
});
