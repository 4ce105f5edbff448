// Browser test of the flow editor's right column through the real program,
// at the window sizes people use (with scroll bars drawn, the smallest at
// 200 % zoom) and a few between: with nothing selected, at least three
// templates in view once the template tab is open; with a template's card
// selected and each of the dock's tabs 模板, 模型, 本图依赖 and 插件 open in
// turn, the 属性 box showing its content, or a good share of the column and
// at least its first field when the content is longer, the tab's list
// beginning in view, no scrolling area inside another, a parameter typed
// where the box shows it reaching the card, and the graph refitted as the
// window narrows. A screenshot per case in --out.
// Usage: node flow_inspector.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import { check, patience, runBrowserTest, setWindow, steady, waitText, WINDOWS, windowName } from "./harness.mjs";
import { checksSettled, openFlow, select, tab } from "./setups.mjs";

// Widest first: each narrower window must refit the graph that was all in view.
const SIZES = [...WINDOWS, { width: 1600, height: 1000 }, { width: 1440, height: 900 }]
  .sort((a, b) => b.width - a.width || b.height - a.height);
const TABS = ["templates", "models", "deps", "plugins"];
// The least share of the right column the box keeps when its content is longer.
const SHARE = 0.4;
// The templates a user sees at once in the template tab.
const TEMPLATES_IN_VIEW = 3;

// The box, the right column and the open tab's list on the screen: the part
// of each one shown (inside the column and the window), what they hold, the
// first field's place in the box, the templates wholly in view, the scrolling
// areas that lie inside another, and the cards outside the canvas.
const measure = (page) => page.evaluate(() => {
  const box = document.querySelector("[data-panel=inspector]");
  const column = box.closest(".vx-side-body");
  const list = document.querySelector("[data-panel=dock] [data-dock-body]");
  const c = column.getBoundingClientRect();
  const within = (e) => {
    const r = e.getBoundingClientRect();
    let top = Math.max(r.top, c.top, 0), bottom = Math.min(r.bottom, c.bottom, innerHeight);
    for (let a = e.parentElement; a && a !== column; a = a.parentElement) {
      if (!/(auto|scroll|hidden)/.test(getComputedStyle(a).overflowY)) continue;
      const ar = a.getBoundingClientRect();
      top = Math.max(top, ar.top);
      bottom = Math.min(bottom, ar.bottom);
    }
    return { top, bottom, r };
  };
  const shown = (e) => {
    const w = within(e);
    return Math.round(Math.max(0, w.bottom - w.top));
  };
  const whole = (e) => {
    const w = within(e);
    return w.r.top >= w.top - 1 && w.r.bottom <= w.bottom + 1;
  };
  const scrolling = [...column.querySelectorAll("*")].filter((e) =>
    /(auto|scroll)/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1);
  const nested = scrolling.filter((e) => scrolling.some((o) => o !== e && o.contains(e)))
    .map((e) => e.dataset.panel ?? e.className);
  const pane = document.querySelector("[data-panel=canvas]").getBoundingClientRect();
  const outside = [...document.querySelectorAll(".react-flow__node")].filter((n) => {
    const r = n.getBoundingClientRect();
    return r.left < pane.left - 1 || r.right > pane.right + 1 || r.top < pane.top - 1 || r.bottom > pane.bottom + 1;
  }).map((n) => n.dataset.id);
  const first = box.querySelector("[data-param]");
  return {
    box: shown(box), content: box.scrollHeight, column: Math.round(c.height),
    first: first ? { param: first.dataset.param, whole: whole(first) } : null,
    list: list ? { shown: shown(list), holds: list.scrollHeight } : null,
    templates: [...document.querySelectorAll("[data-template]")].filter(whole).length,
    nested, outside,
  };
});

await runBrowserTest("flow_inspector", async ({ page, url }) => {
  await page.goto(url);
  await openFlow(page);

  return [
    { name: "templates-in-view", body: async () => {
      const seen = {};
      for (const w of SIZES) {
        await setWindow(page, w);
        // Opened at this size, as a user opens it.
        if ((await page.locator("[data-panel=dock]").getAttribute("data-tab")) === "templates") await page.locator("[data-dock-tab=templates]").click();
        await tab(page, "templates");
        await page.locator("[data-template]").first().waitFor({ timeout: patience });
        seen[windowName(w)] = await steady(`the template tab at ${windowName(w)}`, () => measure(page));
      }
      console.log(`the template tab with nothing selected: ${JSON.stringify(seen)}`);
      const few = Object.entries(seen).filter(([, m]) => m.templates < TEMPLATES_IN_VIEW || m.nested.length);
      check(few.length === 0, `fewer than ${TEMPLATES_IN_VIEW} templates in view, or nested scrolling: ${JSON.stringify(Object.fromEntries(few))}`);
    } },
    { name: "box-in-view", body: async () => {
      await setWindow(page, SIZES[0]);
      await tab(page, "templates");
      await page.locator('[data-template="t2i"]').click();
      await page.locator('.react-flow__node[data-id="sample"]').waitFor({ timeout: patience });
      await checksSettled(page);
      await select(page, "sample");
      const seen = {};
      const faults = [];
      let steps = 10;
      for (const w of SIZES) {
        await setWindow(page, w);
        for (const t of TABS) {
          await tab(page, t);
          const where = `${windowName(w)} ${t}`;
          const m = await steady(`the right column at ${where}`, () => measure(page));
          seen[where] = m;
          if (m.box < Math.min(m.content, SHARE * m.column)) faults.push(`${where}: the box shows ${m.box} of ${m.content} px`);
          if (!m.first?.whole) faults.push(`${where}: the box's first field ${m.first?.param} is not all in view`);
          if (!m.list) faults.push(`${where}: the tab has no list area`);
          else if (m.list.shown === 0) faults.push(`${where}: the tab's list begins out of view`);
          if (m.nested.length) faults.push(`${where}: scrolling areas inside another: ${m.nested.join(", ")}`);
          if (m.outside.length) faults.push(`${where}: cards outside the canvas: ${m.outside.join(", ")}`);
          // A parameter typed through the box where it shows, without scrolling anything.
          const field = page.locator("[data-inspect=sample] [data-param=steps] input");
          const at = await field.evaluate((e) => {
            const r = e.getBoundingClientRect(), b = e.closest("[data-panel=inspector]").getBoundingClientRect();
            const c = e.closest(".vx-side-body").getBoundingClientRect();
            const top = Math.max(b.top, c.top, 0), bottom = Math.min(b.bottom, c.bottom, innerHeight);
            return r.top >= top - 1 && r.bottom <= bottom + 1 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;
          });
          if (!at) {
            faults.push(`${where}: the steps field lies outside the box's shown part`);
            continue;
          }
          steps++;
          await page.mouse.click(at.x, at.y);
          await page.keyboard.press("Control+A");
          await page.keyboard.type(String(steps));
          await waitText(page, '.vx-node[data-node-id="sample"] [data-param-value=steps] dd', String(steps));
        }
      }
      console.log(`the box across sizes and tabs: ${JSON.stringify(seen)}`);
      check(faults.length === 0, faults.join("\n"));
    } },
  ];
});
