// Browser test of the flow editor's 属性 box through the real program: with
// a template's card selected, at 1920×1080, 1600×1000, 1440×900 and
// 1280×720 and each of the dock's tabs 模板, 模型, 本图依赖 and 插件 open in
// turn, scrolled down to, the box shows its content, or a good share of the
// right column when the content is longer; the open tab's list scrolls in its
// own area; and a parameter typed where the box shows it reaches the card. A
// screenshot per case in --out.
// Usage: node flow_inspector.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import { check, patience, runBrowserTest, steady, waitText } from "./harness.mjs";
import { checksSettled, openFlow, select, tab } from "./setups.mjs";

const SIZES = [[1920, 1080], [1600, 1000], [1440, 900], [1280, 720]];
const TABS = ["templates", "models", "deps", "plugins"];
// The least share of the right column the box keeps when its content is longer.
const SHARE = 0.4;

// The box, the right column and the open tab's list on the screen: the part
// of each one shown (inside the column and the window), and what they hold.
const measure = (page) => page.evaluate(() => {
  const box = document.querySelector("[data-panel=inspector]");
  const column = box.closest(".vx-side-body");
  const list = document.querySelector("[data-panel=dock] [data-dock-body]");
  const c = column.getBoundingClientRect();
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    return Math.round(Math.max(0, Math.min(r.bottom, c.bottom, innerHeight) - Math.max(r.top, c.top, 0)));
  };
  return {
    box: shown(box), content: box.scrollHeight, column: Math.round(c.height),
    list: list ? { shown: shown(list), holds: list.scrollHeight, scrolls: list.scrollHeight > list.clientHeight + 1 } : null,
  };
});

await runBrowserTest("flow_inspector", async ({ page, url }) => {
  await page.goto(url);
  await openFlow(page);

  return [
    { name: "box-in-view", body: async () => {
      await tab(page, "templates");
      await page.locator('[data-template="t2i"]').click();
      await page.locator('.react-flow__node[data-id="sample"]').waitFor({ timeout: patience });
      await checksSettled(page);
      await select(page, "sample");
      const seen = {};
      const faults = [];
      let steps = 10;
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        for (const t of TABS) {
          await tab(page, t);
          // As a user scrolls down to the tab's list.
          await page.locator("[data-panel=dock] [data-dock-body]").evaluate((e) => e.scrollIntoView({ block: "nearest" }))
            .catch(() => {});
          const where = `${w}×${h} ${t}`;
          const m = await steady(`the right column at ${where}`, () => measure(page));
          seen[where] = m;
          if (m.box < Math.min(m.content, SHARE * m.column)) faults.push(`${where}: the box shows ${m.box} of ${m.content} px`);
          // The list keeps a usable height, and what it holds beyond that scrolls inside it.
          if (!m.list) faults.push(`${where}: the tab has no list area`);
          else if (m.list.shown < Math.min(m.list.holds, 100)) faults.push(`${where}: the list shows ${m.list.shown} of ${m.list.holds} px`);
          else if (m.list.holds > m.list.shown + 1 && !m.list.scrolls) faults.push(`${where}: the list runs past the column`);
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
