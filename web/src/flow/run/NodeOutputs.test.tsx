// Outputs shown by port type, and by what a preview port holds.
import { describe, expect, it } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { mount } from "../../testing/render";
import type { Port } from "../../bridge/flowRecords";
import { NodeOutputs, shownAs } from "./NodeOutputs";

const port = (name: string, type: Port["type"]): Port => ({ name, label: name, type, required: false });

describe("node outputs", () => {
  it.each([
    ["image", "/a/b.bin", "image"],
    ["video", "/a/b", "video"],
    ["audio", "/a/b.wav", "audio"],
    ["text", "/a/b.png", "text"],
    ["any", "/a/b.PNG", "image"],
    ["any", "/a/clip.mp4", "video"],
    ["any", "你好", "text"],
    ["image", 3, "json"],
    ["json", { a: 1 }, "json"],
    [undefined, ["x"], "json"],
  ] as const)("a %s port holding %j shows as %s", (type, value, want) => {
    expect(shownAs(type, value)).toBe(want);
  });

  it("renders media through file URLs, text inline and JSON folded", async () => {
    new MockBridge().install();
    const m = await mount(
      <NodeOutputs
        outputs={{ out: "/runs/r1/show.png", text: "一只猫", meta: { seed: 7 } }}
        ports={[port("out", "any"), port("text", "text"), port("meta", "json")]}
      />,
    );
    expect(m.container.querySelector("[data-output=out] img")!.getAttribute("src"))
      .toBe("http://127.0.0.1:1/asset?path=%2Fruns%2Fr1%2Fshow.png");
    expect(m.text("[data-output=text]")).toBe("一只猫");
    const json = m.container.querySelector("[data-output=meta] details")!;
    expect(json.hasAttribute("open")).toBe(false);
    expect(JSON.parse(json.querySelector("pre")!.textContent!)).toEqual({ seed: 7 });
  });
});
