// The download figures of a progress event and the shared in-flight check,
// which a build without an update address never sends.
import { afterEach, describe, expect, it } from "vitest";
import { MockBridge, settle } from "../testing/mockBridge";
import { checkForUpdate, latestCheck, progressFigures, resetUpdateCheck } from "./updateCheck";

afterEach(resetUpdateCheck);

describe("progress figures", () => {
  const MB = 1048576;
  const cases: [string, number, number | null, string, string | null][] = [
    ["a known total", 1.5 * MB, 3 * MB, "1.5 MB / 3.0 MB", "50%"],
    ["no total", 2.25 * MB, null, "2.3 MB", null],
    ["a zero total", 1000, 0, "0.0 MB", null],
    ["more than the total", 5 * MB, 4 * MB, "5.0 MB / 4.0 MB", "100%"],
    ["nothing yet", 0, 10 * MB, "0.0 MB / 10.0 MB", "0%"],
  ];
  it.each(cases)("%s", (_, downloaded, total, size, percent) => {
    expect(progressFigures({ downloaded, total })).toEqual({ size, percent });
  });
});

describe("the shared check", () => {
  it("shares a call in flight, sends a forced one of its own, and keeps the last answer", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const b = new MockBridge().on("update_check", () => new Promise((r) => answers.push(r))).install();
    const a1 = checkForUpdate();
    const a2 = checkForUpdate();
    expect(a2).toBe(a1);
    const forced = checkForUpdate(true);
    expect(forced).not.toBe(a1);
    await settle();
    expect(b.callsOf("update_check")).toHaveLength(2);
    const offer = { version: "0.1.8", currentVersion: "0.1.7", notes: "n", date: null };
    answers[0](offer);
    answers[1](null);
    expect(await a1).toEqual(offer);
    expect(await forced).toBeNull();
    expect(latestCheck()).toEqual({ info: null, error: null });
    // Once answered, the next check goes out again.
    void checkForUpdate();
    await settle();
    expect(b.callsOf("update_check")).toHaveLength(3);
    // Whether updates are set up is asked once.
    expect(b.callsOf("update_configured")).toHaveLength(1);
  });

  it("sends no check from a build without an update address", async () => {
    const b = new MockBridge().on("update_configured", () => false).on("update_check", () => null).install();
    expect(await checkForUpdate()).toBeNull();
    expect(await checkForUpdate(true)).toBeNull();
    expect(b.callsOf("update_check")).toHaveLength(0);
    expect(latestCheck()).toEqual({ info: null, error: null, off: true });
  });

  it("reports a failure to subscribers and keeps the offer it knew", async () => {
    let fail = false;
    const offer = { version: "0.1.8", currentVersion: "0.1.7", notes: null, date: null };
    new MockBridge()
      .on("update_check", () => {
        if (fail) throw "检查更新失败：timeout";
        return offer;
      })
      .install();
    await checkForUpdate();
    fail = true;
    await expect(checkForUpdate()).rejects.toThrow("检查更新失败：timeout");
    await settle();
    expect(latestCheck()).toEqual({ info: offer, error: "检查更新失败：timeout" });
  });
});
