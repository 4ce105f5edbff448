// invoke: arguments reach the bridge as given, replies come back typed, and
// every kind of failure arrives as an InvokeError carrying the exact text.
import { describe, expect, it } from "vitest";
import { MockBridge } from "../testing/mockBridge";
import { failureText, invoke, InvokeError } from "./invoke";
import { T } from "../text/texts";

describe("invoke", () => {
  it("passes the command and its argument object, and no argument when the command takes none", async () => {
    const b = new MockBridge()
      .on("set_data_home", () => null)
      .on("plugin:app|version", () => "0.1.7")
      .install();
    await expect(invoke("set_data_home", { path: "/tmp/x" })).resolves.toBeNull();
    await expect(invoke("plugin:app|version")).resolves.toBe("0.1.7");
    expect(b.calls).toEqual([
      { cmd: "set_data_home", args: { path: "/tmp/x" } },
      { cmd: "plugin:app|version", args: undefined },
    ]);
  });

  const failures: [string, () => unknown, string][] = [
    ["a rejected text", () => { throw "无法创建目录：File exists (os error 17)"; }, "无法创建目录：File exists (os error 17)"],
    ["a rejected Error", () => { throw new Error("Command plugin:flow|run not allowed by ACL"); }, "Command plugin:flow|run not allowed by ACL"],
    ["a rejected JSON value", () => { throw { code: 3 }; }, '{"code":3}'],
  ];
  it.each(failures)("rejects with the failure text for %s", async (_, handler, text) => {
    new MockBridge().on("data_home_info", handler).install();
    const e = await invoke("data_home_info").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(InvokeError);
    expect(failureText(e)).toBe(text);
    expect((e as InvokeError).command).toBe("data_home_info");
  });

  it("rejects when there is no bridge, and when the bridge throws instead of rejecting", async () => {
    await expect(invoke("data_home_info")).rejects.toThrow(T.bridgeMissing);
    const b = new MockBridge().install();
    b.invoke = () => {
      throw new TypeError("bridge broken");
    };
    await expect(invoke("data_home_info")).rejects.toThrow("bridge broken");
  });
});
