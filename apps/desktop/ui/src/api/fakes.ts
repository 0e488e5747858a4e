// Test doubles for the page globals the client uses: window, document, fetch, EventSource.
import { vi } from "vitest";
import type { DesktopBridge } from "./bridge";

export interface FakePage {
  window: EventTarget & {
    alert: ReturnType<typeof vi.fn>;
    open: ReturnType<typeof vi.fn>;
    __PRAXLE__?: DesktopBridge;
  };
  document: EventTarget & { visibilityState: string };
}

export function installPage(bridge?: DesktopBridge): FakePage {
  const window = Object.assign(new EventTarget(), {
    alert: vi.fn(),
    open: vi.fn(),
    __PRAXLE__: bridge,
  });
  const document = Object.assign(new EventTarget(), { visibilityState: "visible" });
  vi.stubGlobal("window", window);
  vi.stubGlobal("document", document);
  return { window, document };
}

export class FakeEventSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static instances: FakeEventSource[] = [];

  readyState = FakeEventSource.CONNECTING;
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  private named = new Map<string, Array<() => void>>();

  constructor(readonly url: string) {
    FakeEventSource.instances.push(this);
  }

  addEventListener(name: string, listener: () => void) {
    this.named.set(name, [...(this.named.get(name) ?? []), listener]);
  }
  close() {
    this.readyState = FakeEventSource.CLOSED;
  }

  // What the server side does:
  open() {
    this.readyState = FakeEventSource.OPEN;
    this.onopen?.();
  }
  send(data: string) {
    this.onmessage?.({ data });
  }
  sendNamed(name: string) {
    for (const listener of this.named.get(name) ?? []) listener();
  }
  fail(forGood: boolean) {
    this.readyState = forGood ? FakeEventSource.CLOSED : FakeEventSource.CONNECTING;
    this.onerror?.();
  }

  static latest(): FakeEventSource {
    return FakeEventSource.instances[FakeEventSource.instances.length - 1];
  }
}

export function installEventSource() {
  FakeEventSource.instances = [];
  vi.stubGlobal("EventSource", FakeEventSource);
}
