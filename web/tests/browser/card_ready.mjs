// "Ready" means it runs, through the real program on a fresh data home that
// has the CosyVoice3 worker (the program puts it there) but no model files:
// the operator-chain templates are not ready and name their models, the
// CosyVoice3 chain's run is refused before any card starts (no card shows a
// failure), the graph's dependency tab and the model list name the chain's
// cards, a model without a download source is not offered for download
// there, and with the model files in place the template and the graph are
// ready. A screenshot per case in --out.
// Usage: node card_ready.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, invokeIn, patience, runBrowserTest, textOf, waitFor } from "./harness.mjs";
import { openFlow, placeModelFiles, tab } from "./setups.mjs";

const TEXT = {
  missingModels: "缺少模型：",
  depsOk: "本图需要的插件和模型都已就绪",
  refused: "运行前缺少模型",
  handPlaced: "需手工准备：",
};
// The chain templates with the model their cards load.
const CHAINS = { "tts-cv": "cosyvoice3", "tts-it": "indextts25", lipsync: "musetalk", "lipsync-ls": "latentsync", "face-drive": "liveportrait" };
const CV_STEPS = ["cosyvoice3:cv.ref_feat", "cosyvoice3:cv.token_gen", "cosyvoice3:cv.vocode"];

// A template entry's readiness and the lines of what it lacks, once checked.
async function entryState(page, id) {
  const entry = page.locator(`[data-template="${id}"]`);
  let state = { ok: "", lines: [] };
  await waitFor(`the template ${id} should be checked`, async () => {
    state = { ok: await entry.getAttribute("data-ok"), lines: await entry.locator("[data-field=template-missing]").allTextContents() };
    return { ok: state.ok !== "", value: state };
  });
  return state;
}

await runBrowserTest("card_ready", async ({ page, url, home }) => {
  const data = home.env.VEXLUME_HOME;
  await page.goto(url);
  await openFlow(page);
  const list = await invokeIn(page, "flow_list_models");
  const model = (id) => list.models.find((m) => m.id === id);
  const tts = (await invokeIn(page, "flow_list_templates")).find((t) => t.id === "tts-cv");

  return [
    { name: "chain-templates-name-their-models", body: async () => {
      await tab(page, "templates");
      for (const [id, modelId] of Object.entries(CHAINS)) {
        const s = await entryState(page, id);
        const title = model(modelId).title;
        check(s.ok === "false" && s.lines.some((l) => l.startsWith(TEXT.missingModels) && l.includes(title)),
          `${id} should lack ${title}: ${JSON.stringify(s)}`);
      }
    } },
    { name: "model-list-names-the-chain", body: async () => {
      for (const key of CV_STEPS) check(model("cosyvoice3").used_by.includes(key), `used by ${JSON.stringify(model("cosyvoice3").used_by)}`);
      await tab(page, "models");
      const row = page.locator('[data-model="cosyvoice3"]');
      await row.waitFor({ timeout: patience });
      const text = await row.textContent();
      for (const key of CV_STEPS) check(text.includes(key), `the model row should name ${key}: ${text}`);
    } },
    { name: "chain-run-refused-before-its-cards", body: async () => {
      await tab(page, "templates");
      await page.locator('[data-template="tts-cv"]').click();
      await waitFor("the template's cards", async () => {
        const n = await page.locator(".react-flow__node").count();
        return { ok: n === tts.nodes.length, value: n };
      });
      await tab(page, "deps");
      await page.locator('[data-required-model="cosyvoice3"][data-state=missing]').waitFor({ timeout: patience });
      await page.locator("[data-action=run]").click();
      await page.locator("[data-field=run-refusal]").waitFor({ timeout: patience });
      const refusal = await page.locator("[data-field=run-refusal]").textContent();
      const title = model("cosyvoice3").title;
      check(refusal.includes(TEXT.refused) && CV_STEPS.every((k) => refusal.includes(`${title}（cosyvoice3）—— 「${k}」需要`)),
        `the refusal should name the model for each step: ${refusal}`);
      const states = await page.locator("[data-field=node-run]").evaluateAll((els) => els.map((e) => e.dataset.status));
      check(states.length === 0, `no card should have run: ${JSON.stringify(states)}`);
    } },
    { name: "download-offer-only-with-a-source", body: async () => {
      // CosyVoice3 (on the canvas) and the FLUX tokenizers have no download
      // source: their rows give the entry's own hint; FLUX's weights have one.
      const row = (id) => page.locator(`[data-required-model="${id}"]`);
      const handPlaced = async (id) => {
        await row(id).waitFor({ timeout: patience });
        const offers = await row(id).locator("[data-action=deps-show-model]").count();
        const hint = await textOf(page, `[data-required-model="${id}"] [data-field=deps-model-manual]`);
        check(offers === 0 && hint === `${TEXT.handPlaced}${model(id).manual}`, `${id}: ${offers} offers, hint ${hint}`);
      };
      await handPlaced("cosyvoice3");
      await tab(page, "templates");
      page.once("dialog", (d) => d.accept());
      await page.locator('[data-template="t2i"]').click();
      await tab(page, "deps");
      await handPlaced("flux-tokenizers");
      await row("flux-dev-gguf").locator("[data-action=deps-show-model]").click();
      await page.locator('[data-model="flux-dev-gguf"][data-state=missing] [data-action=model-download]').waitFor({ timeout: patience });
      // Back to the speech chain for the last case.
      await tab(page, "templates");
      page.once("dialog", (d) => d.accept());
      await page.locator('[data-template="tts-cv"]').click();
      await waitFor("the template's cards", async () => {
        const n = await page.locator(".react-flow__node").count();
        return { ok: n === tts.nodes.length, value: n };
      });
    } },
    { name: "ready-with-the-files-in-place", body: async () => {
      placeModelFiles(data, list, model("cosyvoice3").files);
      // The tabs ask again when they are shown.
      await tab(page, "models");
      await tab(page, "deps");
      await page.locator("[data-field=deps-ok]").waitFor({ timeout: patience });
      check((await page.locator("[data-field=deps-ok]").textContent()) === TEXT.depsOk, "the graph should be ready");
      await tab(page, "templates");
      await waitFor("tts-cv should be ready", async () => {
        const ok = await page.locator('[data-template="tts-cv"]').getAttribute("data-ok");
        return { ok: ok === "true", value: ok };
      });
    } },
  ];
});
