import { describe, expect, it } from "vitest";
import type { DirEntry } from "../../types";
import { foldersToReload, moreText, treeRows, withoutHidden } from "./explorerTree";
import { isExplorerShortcut, openFileTab } from "./WorkspaceView";

const file = (path: string, is_dir = false): DirEntry => ({
  name: path.split("/").at(-1)!,
  path,
  is_dir,
  protected: false,
});

describe("the explorer tree", () => {
  it("shows 2000 rows of a long folder and offers the rest in steps", () => {
    const entries = Array.from({ length: 4500 }, (_, i) => file(`f${i}`));
    const rows = treeRows(new Map([["", entries]]), new Set([""]), new Map());
    expect(rows).toHaveLength(2001);
    const more = rows.at(-1)!;
    expect(more.kind === "more" && moreText(more.left)).toBe("Show 2,000 more of 2,500 left");
    const next = treeRows(new Map([["", entries]]), new Set([""]), new Map([["", 4000]]));
    const last = next.at(-1)!;
    expect(last.kind === "more" && moreText(last.left)).toBe("Show 500 more of 500 left");
  });

  it("walks expanded, loaded folders in document order", () => {
    const listings = new Map([
      ["", [file("src", true), file("README.md")]],
      ["src", [file("src/a.rs")]],
    ]);
    const rows = treeRows(listings, new Set(["", "src"]), new Map());
    expect(rows.map((r) => [r.key, r.depth])).toEqual([
      ["row:src", 0],
      ["row:src/a.rs", 1],
      ["row:README.md", 0],
    ]);
    expect(treeRows(listings, new Set([""]), new Map())).toHaveLength(2);
  });

  it("reloads the nearest loaded ancestor of each changed path once", () => {
    const loaded = new Set(["", "src"]);
    expect(foldersToReload(["src/deep/x/y.rs", "src/z.rs", "top.md", "other/q.rs"], loaded)).toEqual(["src", ""]);
  });

  it("leaves system clutter files out but keeps folders of those names", () => {
    expect(withoutHidden([file(".DS_Store"), file("Thumbs.db", true), file("a")]).map((e) => e.name)).toEqual([
      "Thumbs.db",
      "a",
    ]);
  });
});

describe("the workspace view", () => {
  it("reopens a tab at a new line with a new request number", () => {
    const tabs = openFileTab([], "a.rs", 3, 1);
    expect(openFileTab(openFileTab(tabs, "b.rs", undefined, 2), "a.rs", 9, 3)).toEqual([
      { path: "a.rs", line: 9, request: 3 },
      { path: "b.rs", line: undefined, request: 2 },
    ]);
  });

  it.each([
    [{ key: "b", ctrlKey: true }, false, true],
    [{ key: "B", ctrlKey: true }, false, true],
    [{ key: "b", ctrlKey: true, shiftKey: true }, false, false],
    [{ key: "b", ctrlKey: true, altKey: true }, false, false],
    [{ key: "b", metaKey: true }, true, true],
    [{ key: "b", ctrlKey: true }, true, false],
  ])("%j (Apple %s)", (keys, apple, yes) => {
    expect(isExplorerShortcut({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...keys }, apple)).toBe(
      yes,
    );
  });
});
