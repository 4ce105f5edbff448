// Kept settings: one read per page load, quick changes written once with the
// latest value, a refused write sent again by the next flush, and a pending
// write sent when the page is left.
import { beforeEach, describe, expect, it } from "vitest";
import { MockBridge, settle } from "../testing/mockBridge";
import { flushKeptSettings, forgetKeptSettings, keptSetting, KEPT_WRITE_DELAY_MS } from "./keptSetting";

function program(stored: Record<string, string>) {
  return new MockBridge()
    .on("get_setting", (a) => stored[a!.key as string] ?? null)
    .on("set_setting", (a) => {
      stored[a!.key as string] = a!.value as string;
      return null;
    })
    .install();
}

beforeEach(() => forgetKeptSettings());

describe("kept settings", () => {
  it("reads once and writes the last of quick changes once", async () => {
    const stored = { k: "old" };
    const b = program(stored);
    const k = keptSetting("k");
    expect(await k.read()).toBe("old");
    k.write("a");
    k.write("b");
    expect(await keptSetting("k").read()).toBe("b");
    expect(b.callsOf("get_setting")).toHaveLength(1);
    expect(b.callsOf("set_setting")).toHaveLength(0);
    await new Promise((r) => setTimeout(r, KEPT_WRITE_DELAY_MS + 50));
    await settle();
    expect(b.callsOf("set_setting")).toEqual([{ key: "k", value: "b" }]);
  });

  it("sends a refused write again, and a pending one when the page is left", async () => {
    const stored: Record<string, string> = {};
    const b = program(stored);
    b.on("set_setting", () => { throw "database is locked"; });
    keptSetting("k").write("v1");
    await flushKeptSettings();
    expect(stored.k).toBeUndefined();
    program(stored);
    await flushKeptSettings();
    expect(stored.k).toBe("v1");
    keptSetting("k").write("v2");
    window.dispatchEvent(new Event("pagehide"));
    await settle();
    expect(stored.k).toBe("v2");
  });
});
