// The run-queue panel: the snapshot from flow_list_queue, each later
// "flow://queue" payload in its place, the cancel buttons and the clear button.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { MockBridge } from "../testing/mockBridge";
import { flush, mount } from "../testing/render";
import { QueuePanel } from "./QueuePanel";
import type { QueueLimits } from "../bridge/flowRecords";

const entry = (id: string, label: string, state = "pending") => ({ execution_id: id, label, submitted_ms: 1, state });
const snap = (current: QueueLimits["current"], pending: QueueLimits["pending"]): QueueLimits => ({
  current, pending, manual_limit: 32, mcp_limit: 16, ttl_min: 60,
});

describe("run-queue panel", () => {
  const labels = (c: HTMLElement) => [...c.querySelectorAll("[data-queue-entry] [data-field=queue-label]")].map((e) => e.textContent);
  it("shows the snapshot, follows queue events, cancels from a row and clears the queue", async () => {
    const b = new MockBridge()
      .on("flow_list_queue", () => snap(entry("r1", "出图", "running"), [entry("r2", "配音")]))
      .on("flow_clear_queue", () => 1)
      .install();
    const cancelled: string[] = [];
    const m = await mount(<QueuePanel onCancel={(id) => cancelled.push(id)} />);
    expect(m.text("h3")).toBe("运行队列");
    expect(m.text("[data-field=queue-current]")).toBe("正在运行：出图");
    expect(labels(m.container)).toEqual(["配音"]);
    await act(async () => m.container.querySelector<HTMLButtonElement>("[data-queue-current=r1]")!.click());
    await act(async () => m.container.querySelector<HTMLButtonElement>("[data-queue-entry=r2] button")!.click());
    expect(cancelled).toEqual(["r1", "r2"]);

    await act(async () => b.deliver("flow://queue", snap(null, [entry("r3", ""), entry("r4", "口型")])));
    expect(m.text("[data-field=queue-current]")).toBe("没有正在运行的工作流");
    // A run without a label shows its execution id.
    expect(labels(m.container)).toEqual(["r3", "口型"]);
    expect(m.container.querySelector("[data-queue-current]")).toBeNull();

    await act(async () => m.container.querySelector<HTMLButtonElement>("[data-action=clear-queue]")!.click());
    await flush();
    expect(b.callsOf("flow_clear_queue")).toHaveLength(1);
    expect(m.text("[data-field=queue-status]")).toBe("已移出 1 个排队的运行");
    await m.unmount();
    expect(b.listeners.size).toBe(0);
  });

  it("shows a failed listing's text", async () => {
    new MockBridge().install();
    const m = await mount(<QueuePanel onCancel={() => {}} />);
    expect(m.text("[data-field=queue-status]")).toBe("Command flow_list_queue not found");
  });
});
