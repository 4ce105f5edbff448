// Browser test of the studio's inspector, subtitle and sound tools and
// export panel through the real program: clip settings reaching the export
// request, an export with live progress and a second one that reuses its
// renders, the hardware switch, the cover preview, an empty main track, SRT
// import, subtitles from speech with the transcription stand-in and a
// detached sound, none of whose working files the library lists (nor the
// asset column), and the top row in the page and its height and the
// timeline's place kept through an export at the window sizes people use.
// Media is
// made with ffmpeg; a screenshot per case in --out.
// Usage: node studio_export.mjs --exe <vexlume> --chromium <chromium> --standins <workers/bin> --out <folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  check, option, patience, runBrowserTest, setWindow, steady, textOf, waitFor, waitText, WINDOWS, windowName,
} from "./harness.mjs";
import { answerPrompt } from "./setups.mjs";

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

function makeMedia(src) {
  for (const [name, pattern, hz] of [["a.mp4", "testsrc", 440], ["b.mp4", "smptebars", 660]]) {
    ffmpeg("-f", "lavfi", "-i", `${pattern}=s=320x240:r=25:d=3`, "-f", "lavfi", "-i", `sine=frequency=${hz}:duration=3`,
           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.join(src, name));
  }
  fs.writeFileSync(path.join(src, "cues.srt"),
    "1\r\n00:00:00,500 --> 00:00:01,500\r\n一\r\n\r\n00:00:02,000 --> 00:00:03,000\r\n二\r\n\r\n"
    + "3\r\n00:00:03,250 --> 00:00:04,000\r\n三\r\n第二行\r\n");
  const cube = ["LUT_3D_SIZE 2"];
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) cube.push(`${r} ${g} ${b}`);
  fs.writeFileSync(path.join(src, "look.cube"), cube.join("\n") + "\n");
}

// The transcription stand-in where the program looks for its worker, with
// the model folders it asks for.
function installTranscriber(data, standins) {
  const bin = path.join(data, "worker", "transcribe-worker", "target", "release");
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(path.join(standins, "vexlume-transcribe-worker"), path.join(bin, "vexlume-transcribe-worker"));
  const models = path.join(data, "models", "transcribe");
  fs.mkdirSync(path.join(models, "sherpa-onnx-paraformer-zh-2023-09-14"), { recursive: true });
  const punct = path.join(models, "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12");
  fs.mkdirSync(punct, { recursive: true });
  fs.writeFileSync(path.join(punct, "model.onnx"), "");
  fs.mkdirSync(path.join(data, ".standin"), { recursive: true });
  fs.writeFileSync(path.join(data, ".standin", "control.json"), JSON.stringify({
    "vexlume-transcribe-worker": { transcribe: { segments: [
      { start: 0, end: 1, text: "第一句" }, { start: 1, end: 2, text: "" },
      { start: 2, end: 2, text: "零长" }, { start: 2, end: 2.8, text: "第二句" },
    ] } },
  }));
}

const track = (id, kind, label, clips) => ({ id, kind, label, clips, muted: false, locked: false });

function session(src, main) {
  const v = (id, file, start, extra = {}) =>
    ({ id, label: file, kind: "video", videoPath: path.join(src, file), start, duration: 2, trimStart: 0, ...extra });
  return {
    version: 2,
    tracks: [
      track("main", "video", "主轨", main ? [v("a", "a.mp4", 0), v("b", "b.mp4", 2, { transition: { type: "wipeleft", duration: 0.5 } })] : []),
      track("overlay", "video", "画中画", main ? [v("o", "b.mp4", 1, { duration: 1, trimStart: 0.5 })] : []),
      track("bgm", "audio", "音乐", []),
      track("subs", "text", "字幕", main ? [{ id: "s", label: "你好", kind: "text", text: "你好", start: 0.5, duration: 1 }] : []),
    ],
    markers: [],
  };
}

async function openStudio(page, url, doc) {
  await page.goto(url);
  await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
  if (doc) {
    await page.evaluate((value) => window.__VEXLUME__.invoke("set_setting", { key: "vexlume_timeline", value }), JSON.stringify(doc));
    await page.evaluate(() => window.__VEXLUME__.invoke("set_setting", { key: "vexlume_tl_history", value: "" }));
  }
  await page.reload();
  await page.waitForFunction(() => window.__VEXLUME__ !== undefined, null, { timeout: patience });
  await page.getByRole("link", { name: "工作室" }).click();
  await page.locator("[data-page=studio][data-ready]").waitFor({ timeout: patience });
  await page.locator("[data-field=export] [data-field=w]").waitFor({ timeout: patience });
}

// Every command the page sends, with its arguments, as the UI server receives it.
const calls = [];
function recordCalls(page) {
  page.on("request", (r) => {
    const m = new URL(r.url()).pathname.match(/\/invoke\/([^/]+)$/);
    if (m) calls.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || "{}") });
  });
}
const sent = async (_page, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const kept = async (page) =>
  JSON.parse(await page.evaluate(() => window.__VEXLUME__.invoke("get_setting", { key: "vexlume_timeline" })) || "{}");

async function setSide(page, field, value) {
  const input = page.locator(`[data-field=export] [data-field=${field}]`);
  await input.fill(String(value));
  await input.blur();
}

const log = (page) => page.locator("[data-field=export-log] li").allTextContents();

// The top row's height, the export panel's (and whether it shows or scrolls all it
// holds), the main lane's top, and the lines that the cover button, the
// progress text and the last log line take.
const layout = (page) => page.evaluate(() => {
  const at = (s) => document.querySelector(s);
  const lines = (e) => {
    if (!e) return 1;
    const r = document.createRange();
    r.selectNodeContents(e);
    return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
  };
  const panel = at("[data-field=export]");
  const main = at(".vx-main");
  const room = main.getBoundingClientRect().left + main.clientLeft + main.clientWidth;
  return {
    // The top row's columns lying past the page's right edge, and pages that scroll sideways.
    past: [...at(".vx-st-top").children].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.left < -1 || r.right > room + 1;
    }).map((e) => e.dataset.field),
    sideways: [main, document.scrollingElement, at(".vx-st-top")].filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.className || e.tagName),
    row: Math.round(at(".vx-st-top").getBoundingClientRect().height),
    panel: Math.round(panel.getBoundingClientRect().height),
    reachable: panel.scrollHeight <= panel.clientHeight + 1 || getComputedStyle(panel).overflowY === "auto",
    // In the page, whatever the page is scrolled to (a click scrolls to its button).
    lane: Math.round(at("[data-lane=main]").getBoundingClientRect().top + main.scrollTop),
    lines: {
      "预览封面": lines(at("[data-action=cover-preview]")),
      "the progress text": lines(at("[data-field=export-msg]")),
      "the last log line": lines(at("[data-field=export-log] li:last-child")),
    },
  };
});

async function exportOnce(page) {
  const before = (await sent(page, "timeline_export")).length;
  const button = page.locator("[data-action=export]");
  await button.click();
  // The page sends the request from the click's handler and disables the
  // button. Once, on a loaded machine, a press sent nothing and left the
  // button as it was: say what lay under the pointer, and press again.
  const deadline = Date.now() + 15000;
  while ((await sent(page, "timeline_export")).length === before && Date.now() < deadline)
    await new Promise((r) => setTimeout(r, 100));
  // Only a click the page never saw: a handler that ran has disabled the
  // button, or shown why the export failed.
  const failed = page.locator("[data-field=export-error]");
  if ((await sent(page, "timeline_export")).length === before && await button.isEnabled() && !await failed.count()) {
    const under = await button.evaluate((b) => {
      const r = b.getBoundingClientRect();
      const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return { box: [r.x, r.y, r.width, r.height].map(Math.round), under: e?.outerHTML.slice(0, 120) ?? null };
    });
    console.error(`the click on the export button sent nothing: ${JSON.stringify(under)}`);
    await button.click();
  }
  await waitFor("the export should start", async () => {
    const n = (await sent(page, "timeline_export")).length;
    if (n > before) return { ok: true };
    return { ok: false, value: { requests: n, error: await textOf(page, "[data-field=export-error]") } };
  });
  // A loaded two-core machine renders the two clips slowly; the bound only stops a hung export.
  await page.locator("[data-field=export-path]").waitFor({ timeout: 300000 });
  return (await sent(page, "timeline_export")).at(-1);
}

function probeSize(file) {
  return execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                  "-of", "csv=p=0", file], { encoding: "utf8" }).trim();
}

const inLane = async (page, lane) => page.locator(`[data-lane=${lane}] [data-clip]`).count();
async function waitLane(page, lane, n, what) {
  await waitFor(what, async () => {
    const v = await inLane(page, lane);
    return { ok: v === n, value: v };
  }, 30000);
}

await runBrowserTest("studio_export", async ({ page, url, home }) => {
  const src = path.join(home.root, "src");
  fs.mkdirSync(src);
  makeMedia(src);
  installTranscriber(home.env.VEXLUME_HOME, path.resolve(option("standins")));
  page.on("dialog", (d) => void d.accept());
  recordCalls(page);

  return [
    { name: "inspector", body: async () => {
      await openStudio(page, url, session(src, true));
      await page.locator("[data-clip=o]").click();
      await page.locator("[data-field=inspector][data-clip-id=o]").waitFor({ timeout: patience });
      await page.locator("[data-group=pip] summary").click();
      // The control stops at its bound: 9 is not offered for the scale.
      const scale = page.locator('[data-field="pip.scale"]');
      await scale.evaluate((el) => {
        el.value = "9";
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await waitFor("the scale stops at 3", async () => {
        const v = await scale.inputValue();
        return { ok: v === "3", value: v };
      });
      await page.locator("[data-field=blend]").selectOption("screen");
      await page.locator("[data-group=chroma] summary").click();
      await page.locator('[data-field="chroma.key"]').selectOption("custom");
      await page.locator('[data-field="chroma.color"]').fill("#3366cc");
      await page.locator("[data-action=choose-lut]").click();
      await answerPrompt(page, "open", path.join(src, "look.cube"), "导入 LUT 调色文件");
      await page.locator("[data-field=lut]").waitFor({ timeout: patience });
    } },
    { name: "export", body: async () => {
      await setSide(page, "w", 320);
      await setSide(page, "h", 240);
      const request = await exportOnce(page);
      // The last event may come a moment after the reply.
      const first = await waitFor("the progress should end with 完成", async () => {
        const v = await log(page);
        return { ok: v.at(-1) === "完成", value: v };
      });
      check(first[0] === "准备渲染 2 个片段", `first progress text ${JSON.stringify(first)}`);
      // The panel shows the whole log lines and the path, and has scrolled to the result.
      const fit = await page.locator("[data-field=export]").evaluate((e) => ({
        cut: [...e.querySelectorAll("[data-field=export-log] li, [data-field=export-path]")]
          .filter((l) => l.scrollWidth > l.clientWidth + 1).map((l) => l.textContent),
        play: (() => {
          const b = e.querySelector("[data-action=play-export]").getBoundingClientRect(), p = e.getBoundingClientRect();
          return b.top >= p.top - 1 && b.bottom <= p.bottom + 1;
        })(),
      }));
      check(fit.cut.length === 0 && fit.play, `export panel ${JSON.stringify(fit)}`);
      const file = await page.locator("[data-field=export-path]").textContent();
      check(probeSize(file) === "320,240", `exported size ${probeSize(file)}`);
      check(/^render_\d+$/.test(request.taskId), `task id ${request.taskId}`);
      const want = { w: 320, h: 240, fps: 30, crf: 20, abitrate: "192k", asr: 48000, normalizeLoudness: true, coverTime: 0 };
      for (const [k, v] of Object.entries(want)) check(request.exportSet[k] === v, `exportSet.${k} ${request.exportSet[k]}`);
      check(typeof request.exportSet.hwAccel === "boolean", "hwAccel missing");
      const o = request.overlayClips[0];
      check(o.blend === "screen" && o.chroma?.key === "custom" && o.chroma?.color === "#3366CC"
            && o.tone?.lut === path.join(src, "look.cube"), `overlay clip ${JSON.stringify(o)}`);
      check(request.clips[1].transition?.type === "wipeleft" && request.subsClips.length === 1, "clips sent");

      await exportOnce(page);
      const second = await log(page);
      check(second.some((m) => m.startsWith("复用已渲染片段")), `second export ${JSON.stringify(second)}`);
    } },
    { name: "cover", body: async () => {
      const row = (await layout(page)).row;
      const cover = page.locator("[data-field=export] [data-field=coverTime]");
      await cover.fill("1");
      await page.locator("[data-action=cover-preview]").click();
      await waitFor("the cover picture should load", async () => {
        const w = await page.locator("img[data-field=cover]").evaluate((e) => e.naturalWidth).catch(() => 0);
        return { ok: w > 0, value: w };
      });
      const [args] = await sent(page, "cover_frame");
      check(args.time === 1, `cover_frame ${JSON.stringify(args)}`);
      // The picture lies inside the panel: the top row keeps its height.
      const now = (await layout(page)).row;
      check(Math.abs(now - row) <= 1, `the top row ${row} → ${now} px with the cover`);
    } },
    { name: "hardware switch", body: async () => {
      const box = page.locator("[data-field=hwAccel]");
      await box.check();
      // Without a hardware encoder the panel says what the export uses instead.
      const found = await page.evaluate(() => window.__VEXLUME__.invoke("ffmpeg_status"));
      if (!found.hardware) await waitText(page, "[data-field=no-hardware]", `本机没有可用的硬件编码器，导出用软件编码 ${found.codec}`);
      await box.uncheck();
      await waitFor("set_encoder_pref(false)", async () => {
        const v = await sent(page, "set_encoder_pref");
        return { ok: v.at(-1)?.hardware === false, value: v };
      });
      await openStudio(page, url);
      const status = await page.evaluate(() => window.__VEXLUME__.invoke("ffmpeg_status"));
      check(status.preferHardware === false, `ffmpeg_status ${JSON.stringify(status)}`);
      // The encoder line names the version without ffmpeg's copyright banner.
      const version = status.version.match(/^ffmpeg version (\S+)/)[1];
      await waitText(page, "[data-field=encoder]", `编码器：${status.codec} · ${version}`);
      await waitFor("the switch off after the reload", async () => {
        const on = await box.isChecked();
        return { ok: !on && await box.isEnabled(), value: on };
      });
    } },
    { name: "srt import", body: async () => {
      await page.locator("[data-action=import-srt]").click();
      await answerPrompt(page, "open", path.join(src, "cues.srt"), "导入 SRT 字幕");
      // The first cue lies over the subtitle already at 0.5 s: it is left out, and the status says so.
      await waitLane(page, "subs", 3, "two more subtitle clips");
      await waitFor("the cues kept at their times", async () => {
        const subs = (await kept(page)).tracks?.find((t) => t.id === "subs")?.clips ?? [];
        const v = subs.filter((c) => c.id !== "s").map((c) => [c.text, c.start, c.duration]);
        return { ok: JSON.stringify(v) === JSON.stringify([["二", 2, 1], ["三\n第二行", 3.25, 0.75]]), value: v };
      });
      await waitText(page, "[data-field=tool-status].vx-error",
        "已添加 2 条字幕；另有 1 条与字幕轨上已有的字幕时间重叠，未导入（先移开或删除已有的字幕再导入）");
    } },
    { name: "ai subtitles", body: async () => {
      await page.locator("[data-clip=a]").click();
      await page.locator("[data-action=ai-subtitles]").click();
      await waitLane(page, "subs", 5, "two subtitle clips from speech");
      const order = calls.map((c) => c.cmd).filter((c) => c === "extract_audio" || c === "transcribe_audio");
      check(JSON.stringify(order) === '["extract_audio","transcribe_audio"]', `calls ${order}`);
    } },
    { name: "detach sound", body: async () => {
      await page.locator("[data-clip=o]").click();
      await page.locator("[data-action=detach-sound]").click();
      await waitFor("a sound clip of the trimmed length", async () => {
        const bgm = (await kept(page)).tracks?.find((t) => t.id === "bgm")?.clips ?? [];
        return { ok: bgm.length === 1 && bgm[0].duration === 1 && bgm[0].start === 1, value: bgm };
      }, 30000);
      // With music under the clip, the sound goes to a new track at the clip's time.
      const doc = session(src, true);
      doc.tracks.find((t) => t.id === "bgm").clips = [{ id: "m", label: "voice.wav", kind: "audio", audioPath: path.join(src, "a.mp4"), start: 0, duration: 3, trimStart: 0 }];
      await openStudio(page, url, doc);
      await page.locator("[data-clip=o]").click();
      await page.locator("[data-action=detach-sound]").click();
      await waitFor("the sound on a new track beside the music", async () => {
        const tracks = (await kept(page)).tracks ?? [];
        const bgm = tracks.find((t) => t.id === "bgm")?.clips.map((c) => c.id);
        const added = tracks.length === 5 ? tracks[4] : null;
        const clips = added?.clips.map((c) => [c.kind, c.start, c.duration]);
        return { ok: JSON.stringify(bgm) === '["m"]' && added?.kind === "audio" && JSON.stringify(clips) === '[["audio",1,1]]',
                 value: { bgm, added } };
      }, 30000);
      const [args] = await sent(page, "extract_clip_audio");
      check(args.start === 0.5 && args.duration === 1, `extract_clip_audio ${JSON.stringify(args)}`);
      // The export's pieces, its cover, the detached sounds and the sound taken out for the subtitles
      // stay out of the library and the asset column.
      const top = (await page.evaluate(() => window.__VEXLUME__.invoke("workspace_list", {}))).map((e) => e.name);
      check(!["parts", "audio_sep", "transcribe_tmp"].some((n) => top.includes(n)), `library root ${JSON.stringify(top)}`);
      const assets = (await page.evaluate(() => window.__VEXLUME__.invoke("workspace_scan_files"))).map((e) => e.path);
      check(assets.filter((p) => /\/final_[^/]*\.mp4$/.test(p)).length === 2
            && !assets.some((p) => /\/(parts|audio_sep|transcribe_tmp)\/|_cover\.jpg$/.test(p)), `asset column ${JSON.stringify(assets)}`);
    } },
    { name: "empty main track", body: async () => {
      await openStudio(page, url, session(src, false));
      await page.locator("[data-action=export]").click();
      await waitText(page, "[data-field=export-error]", "时间线没有视频片段");
    } },
    { name: "timeline in place", body: async () => {
      // At the window sizes people use, scroll bars drawn: every column of
      // the top row within the page, which never scrolls sideways; the row
      // keeps its height through an export and the main lane stays where it
      // was, the step log and the result scrolling inside the panel; no
      // label wraps. The switch asks for hardware encoding, so that a
      // machine without it shows its note above the log.
      const found = await page.evaluate(() => window.__VEXLUME__.invoke("ffmpeg_status"));
      await page.locator("[data-field=hwAccel]").check();
      await waitFor("set_encoder_pref(true)", async () => {
        const v = await sent(page, "set_encoder_pref");
        return { ok: v.at(-1)?.hardware === true, value: v };
      });
      const seen = {};
      const faults = [];
      for (const win of WINDOWS) {
        const where = windowName(win);
        await setWindow(page, win);
        await openStudio(page, url, session(src, true));
        // Once the encoder line and the preview's picture have come: each makes its column taller.
        await waitFor("the encoder line and the preview", async () => {
          const v = await page.evaluate(() => ({
            encoder: document.querySelector("[data-field=export] [data-field=encoder]").textContent,
            preview: document.querySelector("[data-field=preview] video")?.readyState ?? 0,
          }));
          return { ok: v.encoder !== "" && v.preview >= 1, value: v };
        });
        if (!found.hardware) await page.locator("[data-field=no-hardware]").waitFor({ timeout: patience });
        const before = await steady(`the studio at ${where}`, () => layout(page));
        await exportOnce(page);
        await waitFor("the progress should end with 完成", async () => {
          const v = await log(page);
          return { ok: v.at(-1) === "完成", value: v };
        });
        const after = await steady(`the studio after the export at ${where}`, () => layout(page));
        seen[where] = { before, after };
        for (const m of [before, after]) {
          if (m.past.length) faults.push(`${where}: past the page's edge: ${m.past.join(", ")}`);
          if (m.sideways.length) faults.push(`${where}: scrolls sideways: ${m.sideways.join(", ")}`);
        }
        if (Math.abs(after.row - before.row) > 1) faults.push(`${where}: the top row ${before.row} → ${after.row} px`);
        if (Math.abs(after.lane - before.lane) > 1) faults.push(`${where}: the main lane at y ${before.lane} → ${after.lane}`);
        if (!after.reachable) faults.push(`${where}: the panel ${after.panel} px cuts off what it holds`);
        for (const [what, n] of Object.entries(after.lines)) if (n !== 1) faults.push(`${where}: ${what} on ${n} lines`);
      }
      console.log(`the studio before → after an export: ${JSON.stringify(seen)}`);
      await page.setViewportSize({ width: 1600, height: 1000 });
      check(faults.length === 0, faults.join("\n"));
    } },
  ];
});
