// The settings page against a mock bridge: what the data-home lines and the
// input show for each reply of data_home_info, what save sends and shows,
// the folder picker, and the version line of the update section.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { DataHomeInfo } from "../bridge/invoke";
import { MockBridge } from "../testing/mockBridge";
import { flush, mount, type Mounted } from "../testing/render";
import { T } from "../text/texts";
import { Settings } from "./Settings";

const DEFAULT: DataHomeInfo = { home: "/opt/vx", models: "/opt/vx/models", default_home: "/opt/vx", custom: false };
const CUSTOM: DataHomeInfo = { home: "/mnt/big/vx", models: "/mnt/big/vx/models", default_home: "/opt/vx", custom: true };

function backend(info: DataHomeInfo | string) {
  return new MockBridge()
    .on("data_home_info", () => {
      if (typeof info === "string") throw info;
      return info;
    })
    .on("set_data_home", () => null)
    .on("plugin:app|version", () => "0.1.7")
    .install();
}

const input = (m: Mounted) => m.container.querySelector<HTMLInputElement>("[data-field=input]")!;

async function type(m: Mounted, value: string) {
  const el = input(m);
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function click(m: Mounted, action: string) {
  await act(async () => {
    m.container.querySelector<HTMLButtonElement>(`[data-action=${action}]`)!.click();
  });
  await flush();
}

describe("settings page", () => {
  const views: [string, DataHomeInfo | string, string, string | null, string][] = [
    ["the default folder", DEFAULT, `${T.dataHomeCurrent}/opt/vx`, `${T.dataHomeDefault}/opt/vx`, ""],
    // The default stays in view beside a chosen folder.
    ["a custom folder", CUSTOM, `${T.dataHomeCurrent}/mnt/big/vx`, `${T.dataHomeDefault}/opt/vx`, "/mnt/big/vx"],
    ["a failed call", "Database not available", `${T.dataHomeCurrent}${T.dataHomeUnknown}`, null, ""],
  ];
  it.each(views)("shows %s", async (_, info, current, def, box) => {
    backend(info);
    const m = await mount(<Settings />);
    expect(m.text("[data-field=current]")).toBe(current);
    expect(m.text("[data-field=default]")).toBe(def);
    expect(input(m).value).toBe(box);
    expect(input(m).placeholder).toBe(T.dataHomePlaceholder);
    expect(m.text("[data-field=version]")).toBe("当前 v0.1.7");
    expect(m.container.textContent).toContain(T.dataHomeRestartNote);
  });

  const saves: [string, string, string][] = [
    ["a folder, trimmed", "  /mnt/new home  ", T.dataHomeSaved],
    ["an empty box", "   ", T.dataHomeReset],
  ];
  it.each(saves)("saves %s and reloads the lines", async (_, typed, shown) => {
    const b = backend(DEFAULT);
    const m = await mount(<Settings />);
    await type(m, typed);
    b.on("data_home_info", () => ({ ...DEFAULT, custom: typed.trim() !== "" }));
    await click(m, "save");
    expect(b.callsOf("set_data_home")).toEqual([{ path: typed.trim() }]);
    expect(m.text("[data-field=status]")).toBe(shown);
    expect(b.callsOf("data_home_info")).toHaveLength(2);
    expect(m.text("[data-field=current]")).toBe(`${T.dataHomeCurrent}/opt/vx`);
    expect(m.text("[data-field=default]")).toBe(`${T.dataHomeDefault}/opt/vx`);
    // The box keeps what was stored, not the folder still in effect.
    expect(input(m).value).toBe(typed.trim());
  });

  it("shows the failure text of a refused save unchanged", async () => {
    const b = backend(DEFAULT).on("set_data_home", () => {
      throw "请填写完整路径（例如 /mnt/data/Brindlewick）";
    });
    const m = await mount(<Settings />);
    await type(m, "relative");
    await click(m, "save");
    expect(m.text("[data-field=status]")).toBe("请填写完整路径（例如 /mnt/data/Brindlewick）");
    expect(b.callsOf("data_home_info")).toHaveLength(1);
    expect(input(m).value).toBe("relative");
  });

  it("fills the box from the folder picker and leaves it alone when cancelled", async () => {
    let answer: string | null = "/picked/folder";
    const b = backend(DEFAULT).on("plugin:dialog|open", () => answer);
    const m = await mount(<Settings />);
    await click(m, "pick");
    expect(b.callsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: T.dataHomePickTitle } },
    ]);
    expect(input(m).value).toBe("/picked/folder");
    answer = null;
    await click(m, "pick");
    expect(input(m).value).toBe("/picked/folder");
  });
});
