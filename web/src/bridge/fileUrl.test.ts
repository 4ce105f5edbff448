// fileUrl: local paths become forward-slash paths for the "asset" protocol.
import { describe, expect, it } from "vitest";
import { MockBridge } from "../testing/mockBridge";
import { fileUrl, normalizeLocalPath } from "./fileUrl";

describe("fileUrl", () => {
  const cases: [string, string][] = [
    ["/home/u/a.png", "/home/u/a.png"],
    ["C:\\Users\\u\\clip.mp4", "C:/Users/u/clip.mp4"],
    ["D:/out//./run/../x.wav", "D:/out/x.wav"],
    ["/a/b/../../../etc", "/etc"],
    ["C:\\..\\..\\x", "C:/x"],
    ["relative\\dir\\f.png", "/relative/dir/f.png"],
    ["/data/中文 名.png", "/data/中文 名.png"],
    ["", "/"],
  ];
  it.each(cases)("normalises %j to %j", (input, out) => {
    expect(normalizeLocalPath(input)).toBe(out);
  });

  it("hands the normalised path to the bridge with the asset protocol", () => {
    new MockBridge().install();
    expect(fileUrl("C:\\a\\b.png")).toBe("http://127.0.0.1:1/asset?path=C%3A%2Fa%2Fb.png");
  });
});
