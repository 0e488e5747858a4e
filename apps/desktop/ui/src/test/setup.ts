// In jsdom test files: the desktop bridge is the fake back end, installed before any module of
// the client looks for it, and rendered components are unmounted after each test.
import { afterEach } from "vitest";
import { backend } from "./backend";

if (typeof window !== "undefined" && typeof document !== "undefined" && "HTMLElement" in globalThis) {
  window.__PRAXLE__ = backend.bridge;
  // jsdom lays nothing out: size observers never fire, and the window matches no media query.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
  window.matchMedia ??= (query: string) =>
    ({
      matches: false,
      media: query,
      addEventListener() {},
      removeEventListener() {},
    }) as unknown as MediaQueryList;
  Element.prototype.scrollIntoView ??= function () {};
  backend.reset();
  const { cleanup } = await import("@testing-library/react");
  afterEach(() => cleanup());
}
