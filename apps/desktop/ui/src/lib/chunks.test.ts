import { describe, expect, it, vi } from "vitest";
import { isChunkLoadError, loadChunk, type ReloadDeps } from "./chunks";

function session(initial: string | null): ReloadDeps & { key: string | null; reloads: number } {
  const deps = {
    key: initial,
    reloads: 0,
    readKey: () => deps.key,
    writeKey: (value: string) => (deps.key = value),
    removeKey: () => (deps.key = null),
    reload: () => deps.reloads++,
  };
  return deps;
}

describe("reload-once rule", () => {
  it.each([
    ["Failed to fetch dynamically imported module: /assets/x.js", true],
    ["importing a module script failed.", true],
    ["Failed to load module script: bad MIME type", true],
    ["Cannot read properties of undefined", false],
  ])("%j is a chunk-load failure: %s", (text, expected) => {
    expect(isChunkLoadError(text)).toBe(expected);
  });

  it("reloads once per session, then lets the second failure through", async () => {
    const deps = session(null);
    const failing = () => Promise.reject(new Error("Failed to fetch dynamically imported module"));
    const pending = vi.fn();
    void loadChunk(failing, deps).then(pending, pending);
    await Promise.resolve();
    await Promise.resolve();
    expect([deps.reloads, deps.key]).toEqual([1, "1"]);
    expect(pending).not.toHaveBeenCalled();
    await expect(loadChunk(failing, deps)).rejects.toThrow("dynamically imported module");
    expect(deps.reloads).toBe(1);
  });

  it("clears the mark after a chunk loads and never reloads for other errors", async () => {
    const deps = session("1");
    await expect(loadChunk(async () => "chunk", deps)).resolves.toBe("chunk");
    expect(deps.key).toBeNull();
    await expect(loadChunk(() => Promise.reject(new Error("boom")), deps)).rejects.toThrow("boom");
    expect(deps.reloads).toBe(0);
  });
});
