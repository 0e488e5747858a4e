// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { backend } from "../test/backend";
import { installMotionControl } from "./motion";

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
});
