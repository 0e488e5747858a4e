// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/backend";
import { IDLE_MS, installMotionControl } from "./motion";

// Stands in for the browser's IntersectionObserver: the test says what is in sight.
class FakeSight {
  static current: FakeSight;
  readonly watched = new Set<Element>();
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeSight.current = this;
  }
  observe(element: Element) {
    this.watched.add(element);
  }
  unobserve(element: Element) {
    this.watched.delete(element);
  }
  disconnect() {
    this.watched.clear();
  }
  show(element: Element, inSight: boolean) {
    this.callback([{ target: element, isIntersecting: inSight } as IntersectionObserverEntry], this as never);
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
let stop: () => void = () => {};

beforeEach(() => {
  (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = FakeSight;
});
afterEach(() => {
  stop();
  document.body.innerHTML = "";
  delete (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver;
  window.__PRAXLE__ = backend.bridge;
  delete document.documentElement.dataset.painting;
});

describe("motion control", () => {
  it("stops moving elements while they are out of sight, found as they come and go", async () => {
    document.body.innerHTML = `<span class="status-dot status-alive"></span>`;
    stop = installMotionControl();
    const present = document.querySelector(".status-dot")!;
    const sight = FakeSight.current;
    expect(sight.watched.has(present)).toBe(true);

    const list = document.createElement("ul");
    list.innerHTML = `<li><span class="chat-cursor"></span></li><li data-motion><b>bot</b></li><li>plain</li>`;
    document.body.appendChild(list);
    await settle();
    const cursor = list.querySelector(".chat-cursor")!;
    const marked = list.querySelector("[data-motion]")!;
    expect([...sight.watched]).toEqual([present, cursor, marked]);

    sight.show(cursor, false);
    expect(cursor.hasAttribute("data-offscreen")).toBe(true);
    sight.show(cursor, true);
    expect(cursor.hasAttribute("data-offscreen")).toBe(false);

    list.remove();
    await settle();
    expect([...sight.watched]).toEqual([present]);
  });

  it("pauses everything while the page is hidden and tells how the window paints", () => {
    window.__PRAXLE__ = { ...backend.bridge, painting: "software" };
    let state: DocumentVisibilityState = "hidden";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    stop = installMotionControl();
    const root = document.documentElement;
    expect(root.dataset.painting).toBe("software");
    expect(root.classList.contains("motion-paused")).toBe(true);
    state = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(root.classList.contains("motion-paused")).toBe(false);
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  it("rests the decoration once no input came for a while or the window lost focus", () => {
    vi.useFakeTimers();
    try {
      stop = installMotionControl();
      const root = document.documentElement;
      const idle = () => root.classList.contains("motion-idle");
      vi.advanceTimersByTime(IDLE_MS - 1);
      expect(idle()).toBe(false);
      window.dispatchEvent(new Event("pointermove"));
      vi.advanceTimersByTime(IDLE_MS - 1);
      expect(idle()).toBe(false);
      vi.advanceTimersByTime(1);
      expect(idle()).toBe(true);
      document.body.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true }));
      expect(idle()).toBe(false);
      window.dispatchEvent(new Event("blur"));
      expect(idle()).toBe(true);
      window.dispatchEvent(new Event("focus"));
      expect(idle()).toBe(false);
      vi.advanceTimersByTime(IDLE_MS);
      expect(idle()).toBe(true);
      stop();
      expect(idle()).toBe(false);
      window.dispatchEvent(new Event("pointermove"));
      vi.advanceTimersByTime(IDLE_MS);
      expect(idle()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
