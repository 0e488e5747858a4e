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
  const { cleanup, configure } = await import("@testing-library/react");
  // waitFor and findBy* wait for a render, however late a busy machine lets it come; the bound
  // only ends a real hang (well inside the test's own timeout).
  configure({ asyncUtilTimeout: 60_000 });
  afterEach(() => cleanup());
}
