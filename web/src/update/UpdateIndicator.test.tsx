// The header's indicator and the closing cover against a mock bridge: when
// checks go out, what the badge and its panel show, an install refusal, and
// the cover's two texts.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MockBridge } from "../testing/mockBridge";
import { flush, mount, type Mounted } from "../testing/render";
import { T } from "../text/texts";
import { ClosingCover } from "./ClosingCover";
import { CHECK_EVERY_MS, UpdateIndicator } from "./UpdateIndicator";
import { resetUpdateCheck } from "./updateCheck";

const OFFER = { version: "0.1.8", currentVersion: "0.1.7", notes: "修复若干问题", date: "2026-12-01" };

afterEach(() => {
  resetUpdateCheck();
  vi.useRealTimers();
});

async function click(m: Mounted, action: string) {
  await act(async () => {
    m.container.querySelector<HTMLElement>(`[data-action=${action}]`)!.click();
  });
  await flush();
}

describe("update indicator", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  });

  it("shows nothing without an offer", async () => {
    new MockBridge().on("update_check", () => null).install();
    const m = await mount(<UpdateIndicator />);
    expect(m.container.innerHTML).toBe("");
  });

  it("checks on mount, every 180 s, and on focus only after 60 s", async () => {
    const b = new MockBridge().on("update_check", () => OFFER).install();
    await mount(<UpdateIndicator />);
    const count = () => b.callsOf("update_check").length;
    expect(count()).toBe(1);
    const focus = async () => {
      await act(async () => {
        window.dispatchEvent(new Event("focus"));
      });
      await flush();
    };
    vi.advanceTimersByTime(59_000);
    await focus();
    expect(count()).toBe(1);
    vi.advanceTimersByTime(2_000);
    await focus();
    expect(count()).toBe(2);
    vi.advanceTimersByTime(CHECK_EVERY_MS - 61_000);
    await flush();
    expect(count()).toBe(3);
  });

  it("opens the panel with the offer and shows a refused install unchanged", async () => {
    const b = new MockBridge()
      .on("update_check", () => OFFER)
      .on("update_install", () => {
        throw "已经是最新版本";
      })
      .install();
    const m = await mount(<UpdateIndicator />);
    const badge = m.container.querySelector<HTMLElement>("[data-action=update-open]")!;
    expect(badge.title).toBe("有新版本 v0.1.8，点击查看");
    await click(m, "update-open");
    expect(m.text("[data-field=new-version]")).toBe("新版本 v0.1.8");
    expect(m.text("[data-field=current-version]")).toBe("当前 v0.1.7");
    expect(m.text("[data-field=notes]")).toBe(OFFER.notes);
    expect(m.container.textContent).not.toContain(OFFER.date);
    await click(m, "install");
    expect(b.callsOf("update_install")).toHaveLength(1);
    expect(m.text("[data-field=install-status]")).toBe("已经是最新版本");
    await act(async () => b.deliver("update://progress", { downloaded: 1048576, total: null }));
    expect(m.text("[data-field=size]")).toBe("1.0 MB");
    expect(m.text("[data-field=percent]")).toBeNull();
  });
});

describe("closing cover", () => {
  const cases: [string, string, unknown, string, string | null][] = [
    ["an install at close", "update://closing", null, T.updateClosing, null],
    ["a failed install", "update://closing-failed", "下载/安装失败：bad signature", T.updateClosingFailed, "下载/安装失败：bad signature"],
  ];
  it.each(cases)("covers the window for %s", async (_, event, payload, text, message) => {
    const b = new MockBridge().install();
    const m = await mount(<ClosingCover />);
    expect(m.container.innerHTML).toBe("");
    await act(async () => b.deliver(event, payload));
    await act(async () => b.deliver("update://progress", { downloaded: 524288, total: 1048576 }));
    expect(m.text("[data-field=closing-text]")).toBe(text);
    expect(m.text("[data-field=closing-message]")).toBe(message);
    if (!message) expect(m.text("[data-field=percent]")).toBe("50%");
  });
});
