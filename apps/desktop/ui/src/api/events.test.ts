import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DesktopBridge } from "./bridge";
import { FakeEventSource, installEventSource, installPage, type FakePage } from "./fakes";

async function loadClient() {
  vi.resetModules();
  return import("./index");
}

const envelope = (type: string, version = 1) => JSON.stringify({ version, event: { type } });

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("desktop mode", () => {
  it("listens on the app event channel and unwraps version 1 envelopes", async () => {
    let deliver: (payload: unknown) => void = () => {};
    const unlisten = vi.fn().mockResolvedValue(undefined);
    const bridge: DesktopBridge = {
      invoke: vi.fn(),
      listen: vi.fn(async (_event, handler) => {
        deliver = handler;
        return unlisten;
      }),
    };
    installPage(bridge);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { subscribeEvents, onResync, onConnectionChange } = await loadClient();
    const seen: string[] = [];
    const resync = vi.fn();
    const connection = vi.fn();
    onResync(resync);
    onConnectionChange(connection);

    const stop = await subscribeEvents((event) => seen.push(event.type));
    expect(bridge.listen).toHaveBeenCalledWith("praxle://event", expect.any(Function));
    deliver({ version: 1, event: { type: "git_changed" } });
    deliver({ version: 2, event: { type: "future" } });
    expect(seen).toEqual(["git_changed"]);
    expect(warn).toHaveBeenCalledWith("Ignoring event with unsupported version 2", expect.anything());

    stop();
    expect(unlisten).toHaveBeenCalled();
    expect(resync).not.toHaveBeenCalled();
    expect(connection).not.toHaveBeenCalled();
  });

  it("hands each event to the feeds before any handler, whoever subscribed first", async () => {
    const listeners: Array<(payload: unknown) => void> = [];
    const unlisten = vi.fn().mockResolvedValue(undefined);
    const bridge: DesktopBridge = {
      invoke: vi.fn(),
      listen: vi.fn(async (_event, handler) => {
        listeners.push(handler);
        return unlisten;
      }),
    };
    installPage(bridge);
    const { subscribeEvents, feedEvents } = await loadClient();
    const order: string[] = [];
    const stopFirst = await subscribeEvents((event) => order.push(`first ${event.type}`));
    feedEvents((event) => order.push(`feed ${event.type}`));
    const stopSecond = await subscribeEvents((event) => order.push(`second ${event.type}`));
    expect(listeners).toHaveLength(1);

    listeners[0]({ version: 1, event: { type: "git_changed" } });
    expect(order).toEqual(["feed git_changed", "first git_changed", "second git_changed"]);

    // The feed lasts for the page: the window's listener stays after the last handler stops.
    stopFirst();
    stopSecond();
    await Promise.resolve();
    expect(unlisten).not.toHaveBeenCalled();
    order.length = 0;
    listeners[0]({ version: 1, event: { type: "team_changed" } });
    expect(order).toEqual(["feed team_changed"]);
  });
});

describe("browser mode event stream", () => {
  let page: FakePage;

  beforeEach(() => {
    vi.useFakeTimers();
    page = installPage();
    installEventSource();
  });

  async function subscribed() {
    const client = await loadClient();
    const seen: string[] = [];
    const order: string[] = [];
    const connection: boolean[] = [];
    client.onResync(() => order.push("resync"));
    client.onConnectionChange((up) => connection.push(up));
    await client.subscribeEvents((event) => {
      seen.push(event.type);
      order.push(event.type);
    });
    return { client, seen, order, connection };
  }

  it("delivers stream messages and drops bad ones", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { seen, connection } = await subscribed();
    const stream = FakeEventSource.latest();
    expect(stream.url).toBe("/api/events");
    stream.open();
    stream.send(envelope("task_updated"));
    stream.send("not json");
    stream.send(envelope("newer", 2));
    stream.send(envelope("git_changed"));
    expect(seen).toEqual(["task_updated", "git_changed"]);
    expect(connection).toEqual([true]);
  });

  it("reconnects with doubling waits up to 30 seconds, reset by an open", async () => {
    await subscribed();
    FakeEventSource.latest().open();
    const waits: number[] = [];
    for (let attempt = 0; attempt < 7; attempt++) {
      const stream = FakeEventSource.latest();
      const count = FakeEventSource.instances.length;
      stream.fail(true);
      let waited = 0;
      while (FakeEventSource.instances.length === count) {
        vi.advanceTimersByTime(1000);
        waited += 1000;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);

    FakeEventSource.latest().open();
    const count = FakeEventSource.instances.length;
    FakeEventSource.latest().fail(true);
    vi.advanceTimersByTime(999);
    expect(FakeEventSource.instances.length).toBe(count);
    vi.advanceTimersByTime(1);
    expect(FakeEventSource.instances.length).toBe(count + 1);
  });

  it("leaves a stream that retries by itself alone", async () => {
    const { connection } = await subscribed();
    FakeEventSource.latest().open();
    FakeEventSource.latest().fail(false);
    vi.advanceTimersByTime(60000);
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(connection).toEqual([true, false]);
  });

  it("resyncs after a loss: listeners first, then team and provider changes", async () => {
    const { order } = await subscribed();
    FakeEventSource.latest().open();
    expect(order).toEqual([]);
    FakeEventSource.latest().fail(true);
    vi.advanceTimersByTime(1000);
    FakeEventSource.latest().open();
    expect(order).toEqual(["resync", "team_changed", "providers_changed"]);

    order.length = 0;
    FakeEventSource.latest().sendNamed("resync");
    expect(order).toEqual(["resync", "team_changed", "providers_changed"]);
  });

  it("reconnects when the page becomes visible or comes back online", async () => {
    const { order, connection } = await subscribed();
    FakeEventSource.latest().open();

    page.document.visibilityState = "visible";
    page.document.dispatchEvent(new Event("visibilitychange"));
    expect(FakeEventSource.instances).toHaveLength(2);
    expect(FakeEventSource.instances[0].readyState).toBe(FakeEventSource.CLOSED);
    FakeEventSource.latest().open();
    expect(order).toEqual(["resync", "team_changed", "providers_changed"]);

    page.window.dispatchEvent(new Event("offline"));
    expect(connection.at(-1)).toBe(false);
    expect(FakeEventSource.instances).toHaveLength(2);

    page.document.visibilityState = "hidden";
    page.window.dispatchEvent(new Event("online"));
    expect(FakeEventSource.instances).toHaveLength(2);
    page.document.visibilityState = "visible";
    page.window.dispatchEvent(new Event("online"));
    expect(FakeEventSource.instances).toHaveLength(3);
  });

  it("starts one stream for many subscribers and keeps it after the last leaves", async () => {
    const client = await loadClient();
    const stopA = await client.subscribeEvents(() => {});
    const stopB = await client.subscribeEvents(() => {});
    stopA();
    stopB();
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(FakeEventSource.latest().readyState).not.toBe(FakeEventSource.CLOSED);
  });
});
