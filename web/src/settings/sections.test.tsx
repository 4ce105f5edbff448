// The settings sections against a mock bridge: what each one sends to the
// back end for an edit, and that failures and replies show as they came.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { MockBridge } from "../testing/mockBridge";
import { flush, mount, type Mounted } from "../testing/render";
import { T } from "../text/texts";
import { resetUpdateCheck } from "../update/updateCheck";
import { CleanupSection } from "./CleanupSection";
import { FfmpegSection } from "./FfmpegSection";
import { LlmSection } from "./LlmSection";
import { McpSection } from "./McpSection";
import { WorkspaceSection } from "./WorkspaceSection";

afterEach(resetUpdateCheck);

const field = (m: Mounted, name: string) => m.container.querySelector<HTMLInputElement>(`[data-field=${name}]`)!;

// Types into a field and leaves it, as a user does.
async function edit(m: Mounted, name: string, value: string) {
  const el = field(m, name);
  await act(async () => {
    el.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => {
    el.blur();
  });
  await flush();
}

async function click(m: Mounted, action: string) {
  await act(async () => {
    m.container.querySelector<HTMLElement>(`[data-action=${action}]`)!.click();
  });
  await flush();
}

describe("workspace", () => {
  const picks: [string, () => unknown, string, number][] = [
    ["a chosen folder is stored and the field reloads", () => null, T.workspaceSaved, 1],
    ["a refusal shows unchanged", () => { throw "工作路径不能是根目录、主目录或系统目录"; }, "工作路径不能是根目录、主目录或系统目录", 1],
  ];
  it.each(picks)("%s", async (_, answer, shown, sets) => {
    let current = "/home/u/ws";
    const b = new MockBridge()
      .on("get_workspace_path", () => current)
      .on("plugin:dialog|open", () => "/")
      .on("set_workspace_path", (a) => {
        const r = answer();
        current = a!.path as string;
        return r;
      })
      .install();
    const m = await mount(<WorkspaceSection />);
    expect(m.text("[data-field=workspace-path]")).toBe(`${T.workspaceCurrent}/home/u/ws`);
    await click(m, "workspace-pick");
    expect(b.callsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "选择工作路径（资产库根目录）" } },
    ]);
    expect(b.callsOf("set_workspace_path")).toHaveLength(sets);
    expect(m.text("[data-field=status]")).toBe(shown);
  });
});

describe("chat-completions service", () => {
  it("sends all three fields when one changes, and nothing for a blur without change", async () => {
    const b = new MockBridge()
      .on("get_settings", () => ({ llm_api_key: "sk-1", llm_model: "m1", llm_base_url: "https://x/v1" }))
      .on("update_settings", () => null)
      .install();
    const m = await mount(<LlmSection />);
    expect(field(m, "llm_api_key").type).toBe("password");
    await edit(m, "llm_model", "m2");
    await edit(m, "llm_base_url", "https://x/v1");
    await edit(m, "llm_api_key", "");
    expect(b.callsOf("update_settings")).toEqual([
      { settings: { llm_api_key: "sk-1", llm_model: "m2", llm_base_url: "https://x/v1" } },
      { settings: { llm_api_key: "", llm_model: "m2", llm_base_url: "https://x/v1" } },
    ]);
  });

  it("sends the next write only when the one before it has been answered", async () => {
    let answer: (v: null) => void = () => {};
    const b = new MockBridge()
      .on("get_settings", () => ({ llm_api_key: "sk-1", llm_model: "m1", llm_base_url: "https://x/v1" }))
      .on("update_settings", () => new Promise<null>((r) => (answer = r)))
      .install();
    const m = await mount(<LlmSection />);
    await edit(m, "llm_api_key", "sk-2");
    await edit(m, "llm_base_url", "https://y/v1");
    expect(b.callsOf("update_settings")).toHaveLength(1);
    await act(async () => answer(null));
    await flush();
    expect(b.callsOf("update_settings")).toEqual([
      { settings: { llm_api_key: "sk-2", llm_model: "m1", llm_base_url: "https://x/v1" } },
      { settings: { llm_api_key: "sk-2", llm_model: "m1", llm_base_url: "https://y/v1" } },
    ]);
    await act(async () => answer(null));
    await flush();
    expect(m.text("[data-field=status]")).toBe(T.llmSaved);
  });
});

describe("mcp", () => {
  const TOKEN = "7f1c-secret-token";
  function backend(info: unknown) {
    const stored: Record<string, string> = { mcp_lan: "1", mcp_port: "38301" };
    const b = new MockBridge()
      .on("mcp_info", () => info)
      .on("get_setting", (a) => stored[a!.key as string] ?? null)
      .on("set_setting", (a) => {
        stored[a!.key as string] = a!.value as string;
        return null;
      })
      .install();
    return { b, stored };
  }

  it("shows where agents connect, never the token", async () => {
    backend({ app: "vexlume", host: "0.0.0.0", port: 38301, token: TOKEN, pid: 9, lan_ip: "192.168.1.20" });
    const m = await mount(<McpSection />);
    expect(m.text("[data-field=mcp-address]")).toBe(`${T.mcpAddress}0.0.0.0:38301`);
    expect(m.text("[data-field=mcp-lan-address]")).toBe(`${T.mcpLanAddress}192.168.1.20:38301`);
    expect(field(m, "mcp-lan").checked).toBe(true);
    expect(m.container.innerHTML).not.toContain(TOKEN);
    // Switched off, the LAN address is not offered.
    await act(async () => field(m, "mcp-lan").click());
    expect(m.container.querySelector("[data-field=mcp-lan-address]")).toBeNull();
  });

  it("stores the default port for a blank field, digits only, and the allow list trimmed", async () => {
    const { stored } = backend(null);
    const m = await mount(<McpSection />);
    expect(m.text("[data-field=mcp-address]")).toBe(T.mcpNotRunning);
    await edit(m, "mcp-port", "");
    expect(stored.mcp_port).toBe("38300");
    expect(field(m, "mcp-port").value).toBe("38300");
    await edit(m, "mcp-port", "4a0b1");
    expect(stored.mcp_port).toBe("401");
    await edit(m, "mcp-allow", "  10.0.0.0/8, 192.168.1.5  ");
    expect(stored.mcp_allow).toBe("10.0.0.0/8, 192.168.1.5");
    await edit(m, "mcp-allow", "   ");
    expect(stored.mcp_allow).toBe("");
  });
});

describe("ffmpeg", () => {
  it("shows the probe, saves the path, probes again and links to builds", async () => {
    let found = true;
    const b = new MockBridge()
      .on("probe_ffmpeg", () =>
        found
          ? { found: true, path: "/usr/bin/ffmpeg", version: "5.1.6-0+deb12u1", probe_path: "/usr/bin/ffprobe", probe_version: "5.1.6" }
          : { found: false, path: null, version: null, probe_path: null, probe_version: null },
      )
      .on("get_setting", () => "/usr/bin/ffmpeg")
      .on("set_ffmpeg_path", () => {
        found = false;
        return null;
      })
      .install();
    const m = await mount(<FfmpegSection />);
    expect(m.text("[data-field=ffmpeg-version]")).toBe("5.1.6-0+deb12u1");
    expect(field(m, "ffmpeg-path").value).toBe("/usr/bin/ffmpeg");
    const link = m.container.querySelector<HTMLAnchorElement>("[data-field=ffmpeg-help]")!;
    expect(link.target).toBe("_blank");
    expect(link.href).toMatch(/^https?:\/\//);
    await edit(m, "ffmpeg-path", "/nowhere/ffmpeg");
    await click(m, "ffmpeg-save");
    expect(b.callsOf("set_ffmpeg_path")).toEqual([{ path: "/nowhere/ffmpeg" }]);
    expect(b.callsOf("probe_ffmpeg")).toHaveLength(2);
    expect(m.text("[data-field=ffmpeg-state]")).toBe(T.ffmpegMissing);
  });
});

describe("clean-up", () => {
  const replies: [string, () => unknown, string][] = [
    ["the counts of the reply", () => ({ dirsRemoved: 2, filesRemoved: 3, bytesFreed: 3 * 1048576 }), "已删除 2 个文件夹、3 个文件，释放 3.0 MB"],
    ["a failure unchanged", () => { throw "Database not available"; }, "Database not available"],
  ];
  it.each(replies)("shows %s", async (_, reply, shown) => {
    new MockBridge().on("cleanup_cache", reply).install();
    const m = await mount(<CleanupSection />);
    await click(m, "cleanup");
    expect(m.text("[data-field=status]")).toBe(shown);
  });
});
