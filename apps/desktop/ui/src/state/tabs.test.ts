import { describe, expect, it } from "vitest";
import type { Workspace } from "../types";
import {
  addOrReplace,
  goneElsewhere,
  markRemoved,
  noTabs,
  rebuild,
  removeTab,
  replaceWorkspace,
  startSelection,
  type OpenTab,
  type TabState,
} from "./tabs";

const ws = (id: string, name = id): Workspace => ({
  id,
  name,
  root_path: `/p/${id}`,
  trust_level: "untrusted",
  is_git_repo: false,
  git_enabled: true,
  created_at: "2024-01-01T00:00:00.000Z",
  last_opened_at: "2024-01-01T00:00:00.000Z",
});
const state = (list: string, selected: string | null, gone: Record<string, "closed" | "removed"> = {}): TabState => ({
  tabs: list.split("").map((id) => ({ workspace: ws(id), gone: gone[id] ?? null })),
  selected,
});
const shape = (s: TabState) => ({
  tabs: s.tabs.map((tab) => tab.workspace.id + (tab.gone ? `:${tab.gone}` : "")).join(" "),
  selected: s.selected,
});

describe("tab list", () => {
  it.each([
    ["the middle selected tab selects its right neighbour", "abc", "b", "b", "a c", "c"],
    ["the last selected tab selects its left neighbour", "abc", "c", "c", "a b", "b"],
    ["another tab keeps the selection", "abc", "a", "c", "a b", "a"],
    ["the only tab leaves nothing selected", "a", "a", "a", "", null],
    ["with nothing selected nothing gets selected", "ab", null, "a", "b", null],
  ])("closing: %s", (_what, list, selected, closed, tabs, after) => {
    expect(shape(removeTab(state(list, selected), closed))).toEqual({ tabs, selected: after });
  });

  it("adds an opened workspace at the end without selecting it, and replaces a known one", () => {
    expect(shape(addOrReplace(state("ab", null), ws("c")))).toEqual({ tabs: "a b c", selected: null });
    const replaced = addOrReplace(state("ab", "a", { b: "closed" }), ws("b", "renamed"));
    expect(shape(replaced)).toEqual({ tabs: "a b", selected: "a" });
    expect(replaced.tabs[1].workspace.name).toBe("renamed");
  });

  it("keeps a tab closed or removed elsewhere only while it holds unsaved work", () => {
    expect(shape(goneElsewhere(state("ab", "b"), "b", "closed", false))).toEqual({ tabs: "a", selected: "a" });
    expect(shape(goneElsewhere(state("ab", "b"), "b", "removed", true))).toEqual({
      tabs: "a b:removed",
      selected: "b",
    });
    const changed = replaceWorkspace(state("ab", "a", { b: "closed" }), ws("b", "new name"));
    expect(changed.tabs[1]).toEqual<OpenTab>({ workspace: ws("b", "new name"), gone: "closed" });
  });

  it("rebuilds from the open list and puts kept tabs back after their old left neighbour", () => {
    const before = state("abcd", "c", { d: "removed" });
    const unsaved = (id: string) => id === "c" || id === "d" || id === "a";
    // Open list now: b, e. a is kept at the front, c after b, d after c.
    expect(shape(rebuild(before, [ws("b"), ws("e")], unsaved))).toEqual({
      tabs: "a:closed b c:closed d:removed e",
      selected: "c",
    });
    expect(shape(rebuild(state("ab", "a"), [ws("b")], () => false))).toEqual({ tabs: "b", selected: "b" });
    expect(shape(rebuild(state("ab", "b", { b: "closed" }), [ws("a"), ws("b")], () => true))).toEqual({
      tabs: "a b",
      selected: "b",
    });
  });

  it("marks a deleted workspace's kept tab removed", () => {
    expect(shape(markRemoved(state("ab", "a", { b: "closed" }), "b"))).toEqual({ tabs: "a b:removed", selected: "a" });
  });

  it.each([
    [null, "a"],
    ["b", "b"],
    ["zz", "a"],
  ])("starts with the stored selection %j giving %j", (stored, selected) => {
    expect(startSelection(state("ab", null).tabs, stored)).toBe(selected);
    expect(startSelection(noTabs.tabs, stored)).toBeNull();
  });
});
