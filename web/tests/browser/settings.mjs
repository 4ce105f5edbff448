// Browser test of the settings page through the real program: starts
// `vexlume --headless` in a throw-away home, drives Debian's Chromium with
// playwright-core to read the data home, get a refusal, store a new folder
// and see it survive a reload; leaves a screenshot in --out.
// Usage: node settings.mjs --exe <vexlume> --chromium <chromium> --out <folder>
import fs from "node:fs";
import path from "node:path";
import { check, patience, runBrowserTest, waitFor, waitText } from "./harness.mjs";

const T = {
  current: "当前生效：",
  default: "默认位置：",
  version: "当前 v0.1.7",
  saved: "已保存，重启应用后生效（新目录下需要重新下载模型，旧目录不会被自动迁移）",
  needFullPath: "请填写完整路径（例如 /mnt/data/Brindlewick）",
};

await runBrowserTest("web_browser_settings", ({ page, url, home }) => {
  const dataHome = home.env.VEXLUME_HOME;
  return [{ name: "data-home", body: async () => {
    await page.goto(url);
    await page.locator(".vx-nav").waitFor({ timeout: patience });
    await page.getByRole("link", { name: "设置" }).click();
    await waitFor("the address should end in #/settings", async () => {
      const u = new URL(page.url());
      return { ok: u.hash === "#/settings" && u.pathname.endsWith("/index.html"), value: page.url() };
    });

    // A fresh home: the folder in effect is VEXLUME_HOME, no custom folder yet.
    await waitText(page, "[data-field=current]", T.current + dataHome);
    // Nothing stored and nothing installed beside the program: the per-user default.
    const xdg = home.env.XDG_DATA_HOME;
    const userDefault = xdg?.startsWith("/") ? path.join(xdg, "vexlume") : path.join(home.env.HOME, ".local", "share", "vexlume");
    await waitText(page, "[data-field=default]", T.default + userDefault);
    await waitText(page, "[data-field=version]", T.version);
    check((await page.locator("[data-field=input]").inputValue()) === "", "the box should start empty");

    // A relative folder is refused with the back end's text, nothing stored.
    await page.locator("[data-field=input]").fill("relative/folder");
    await page.locator("[data-action=save]").click();
    await waitText(page, "[data-field=status].vx-error", T.needFullPath);
    check(!fs.existsSync(path.join(home.root, "home", "relative")), "a refused folder was created");

    // A new folder (spaces and Chinese in its name) is created, tested and stored.
    const target = path.join(home.root, "新 数据", "目录");
    await page.locator("[data-field=input]").fill(`  ${target}  `);
    await page.locator("[data-action=save]").click();
    await waitText(page, "[data-field=status].vx-ok", T.saved);
    // The default stays in view beside the chosen folder.
    await waitText(page, "[data-field=default]", T.default + userDefault);
    await waitText(page, "[data-field=current]", T.current + dataHome);
    check(fs.statSync(target).isDirectory(), "the new folder should exist");
    check(fs.readdirSync(target).length === 0, "the write test should leave nothing behind");
    
    // The choice is stored: after a reload the page still reports a custom folder.
    await page.reload();
    await waitText(page, "[data-field=current]", T.current + dataHome);
    await waitFor("the box should show the folder in effect", async () => {
      const v = await page.locator("[data-field=input]").inputValue();
      return { ok: v === dataHome, value: v };
    });
    await waitText(page, "[data-field=default]", T.default + userDefault);
  } }];
});
