// useEvent: subscribes with the target {"kind":"Any"}, hands over only the
// payload, always calls the latest handler, and unsubscribes on unmount or a
// change of event name, also when unmounted before listen has answered.
import { describe, expect, it } from "vitest";
import { MockBridge } from "../testing/mockBridge";
import { flush, mount } from "../testing/render";
import { useEvent } from "./useEvent";

function Probe({ event, onPayload }: { event: string; onPayload: (p: unknown) => void }) {
  useEvent(event, onPayload);
  return null;
}

describe("useEvent", () => {
  it("listens, unwraps the payload in order, and unlistens on unmount", async () => {
    const b = new MockBridge().install();
    const got: unknown[] = [];
    const m = await mount(<Probe event="flow://queue" onPayload={(p) => got.push(p)} />);

    const [args] = b.callsOf("plugin:event|listen");
    expect(args).toEqual({ event: "flow://queue", target: { kind: "Any" }, handler: expect.any(Number) });
    expect(b.callbacks.has(args!.handler as number)).toBe(true);

    b.deliver("flow://queue", { n: 1 });
    b.deliver("flow://other", { n: 99 });
    b.deliver("flow://queue", [2, 3]);
    expect(got).toEqual([{ n: 1 }, [2, 3]]);

    const [eventId] = [...b.listeners.keys()];
    await m.unmount();
    expect(b.callsOf("plugin:event|unlisten")).toEqual([{ event: "flow://queue", eventId }]);
    expect(b.callbacks.size).toBe(0);
    expect(b.listeners.size).toBe(0);
  });

  it("calls the newest handler without subscribing again, and resubscribes when the event changes", async () => {
    const b = new MockBridge().install();
    const got: string[] = [];
    const m = await mount(<Probe event="a" onPayload={(p) => got.push(`first ${p}`)} />);
    b.calls = [];
    await m.rerender(<Probe event="a" onPayload={(p) => got.push(`second ${p}`)} />);
    b.deliver("a", 1);
    expect(got).toEqual(["second 1"]);
    expect(b.callsOf("plugin:event|listen")).toEqual([]);

    await m.rerender(<Probe event="b" onPayload={(p) => got.push(`b ${p}`)} />);
    expect(b.callsOf("plugin:event|unlisten")).toEqual([{ event: "a", eventId: expect.any(Number) }]);
    b.deliver("a", 2);
    b.deliver("b", 3);
    expect(got).toEqual(["second 1", "b 3"]);
    await m.unmount();
    expect(b.listeners.size).toBe(0);
  });

  it("unlistens once listen answers when the component is already gone, and delivers nothing meanwhile", async () => {
    const b = new MockBridge().install();
    let answer!: (id: number) => void;
    b.on("plugin:event|listen", (a) => new Promise<number>((r) => {
      answer = (id) => {
        b.listeners.set(id, { event: a!.event as string, handler: a!.handler as number });
        r(id);
      };
    }));
    const got: unknown[] = [];
    const m = await mount(<Probe event="update://progress" onPayload={(p) => got.push(p)} />);
    await m.unmount();
    expect(b.callsOf("plugin:event|unlisten")).toEqual([]);
    answer(41);
    b.deliver("update://progress", 1);
    await flush();
    expect(got).toEqual([]);
    expect(b.callsOf("plugin:event|unlisten")).toEqual([{ event: "update://progress", eventId: 41 }]);
    expect(b.callbacks.size).toBe(0);
  });

  it("frees its callback when listen is refused", async () => {
    const b = new MockBridge()
      .on("plugin:event|listen", () => { throw "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."; })
      .install();
    const m = await mount(<Probe event="bad name" onPayload={() => {}} />);
    await flush();
    expect(b.callbacks.size).toBe(0);
    await m.unmount();
    expect(b.callsOf("plugin:event|unlisten")).toEqual([]);
  });
});
