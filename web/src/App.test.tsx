// Hash routing: each top-level route shows its page inside the shared layout
// (the large pages once they have loaded),
// sub-paths of the studio and the flow editor stay on their page, and an
// unknown route goes back to the home page.
import { describe, expect, it } from "vitest";
import { App } from "./App";
import { MockBridge } from "./testing/mockBridge";
import { mount, wait } from "./testing/render";
import { T } from "./text/texts";

describe("routes", () => {
  const routes: [string, string][] = [
    ["", "home"],
    ["#/", "home"],
    ["#/studio", "studio"],
    ["#/studio/project/42", "studio"],
    ["#/flow", "flow"],
    ["#/flow/graph/abc", "flow"],
    ["#/library", "library"],
    ["#/settings", "settings"],
    ["#/account", "account"],
    ["#/no/such/page", "home"],
  ];
  it.each(routes)("%j shows the %s page", async (hash, page) => {
    new MockBridge().on("data_home_info", () => { throw "x"; }).on("plugin:app|version", () => "0.1.7").install();
    window.location.hash = hash;
    const m = await mount(<App />);
    // The flow editor and the studio load on demand.
    for (let i = 0; i < 250 && !m.container.querySelector("[data-page]"); i++) await wait(20);
    expect(m.container.querySelectorAll("[data-page]")).toHaveLength(1);
    expect(m.container.querySelector("[data-page]")!.getAttribute("data-page")).toBe(page);
    expect(m.text(".vx-brand")).toBe(T.productName);
    expect(window.location.pathname).toBe("/");
    if (hash === "#/no/such/page") expect(window.location.hash).toBe("#/");
    await m.unmount();
  });

  it("shows the start's notice above every page", async () => {
    const notice = "上次更新没有完成，用户的文件还在 /a/.app.update-x1y2z3 里";
    new MockBridge().on("data_home_info", () => ({ home: "/h", models: "/h/models", default_home: "/h", custom: false, notice })).install();
    window.location.hash = "#/account";
    const m = await mount(<App />);
    for (let i = 0; i < 50 && !m.container.querySelector("[data-field=start-notice]"); i++) await wait(20);
    expect(m.text("[data-field=start-notice]")).toBe(notice);
    await m.unmount();
  });

  it("marks the current route in the navigation", async () => {
    window.location.hash = "#/flow/graph/1";
    const m = await mount(<App />);
    expect(m.text(".vx-nav a.active")).toBe(T.navFlow);
    await m.unmount();
  });
});
