// The rules every change of the workspace tab list goes through.
import type { Workspace } from "../types";

export type Gone = "closed" | "removed";

export interface OpenTab {
  workspace: Workspace;
  gone: Gone | null;
}

export interface TabState {
  tabs: OpenTab[];
  selected: string | null;
}

export const noTabs: TabState = { tabs: [], selected: null };

const ids = (tabs: OpenTab[]) => tabs.map((tab) => tab.workspace.id);

/** Keeps the selection across a change of the list, or moves it to the old neighbour. */
export function reselect(before: TabState, tabs: OpenTab[]): TabState {
  const { selected } = before;
  if (selected === null) return { tabs, selected: null };
  const now = new Set(ids(tabs));
  if (now.has(selected)) return { tabs, selected };
  const old = ids(before.tabs);
  const at = old.indexOf(selected);
  if (at >= 0) {
    const after = old[at + 1];
    if (after !== undefined && now.has(after)) return { tabs, selected: after };
    const previous = old[at - 1];
    if (previous !== undefined && now.has(previous)) return { tabs, selected: previous };
  }
  return { tabs, selected: tabs[0]?.workspace.id ?? null };
}

export function addOrReplace(state: TabState, workspace: Workspace): TabState {
  const at = state.tabs.findIndex((tab) => tab.workspace.id === workspace.id);
  const tabs = [...state.tabs];
  if (at >= 0) tabs[at] = { workspace, gone: null };
  else tabs.push({ workspace, gone: null });
  return reselect(state, tabs);
}

export function removeTab(state: TabState, id: string): TabState {
  return reselect(
    state,
    state.tabs.filter((tab) => tab.workspace.id !== id),
  );
}

/** Another device closed or removed the workspace: keep the tab for its unsaved work, or drop it. */
export function goneElsewhere(state: TabState, id: string, gone: Gone, unsaved: boolean): TabState {
  if (!unsaved) return removeTab(state, id);
  return {
    ...state,
    tabs: state.tabs.map((tab) => (tab.workspace.id === id ? { ...tab, gone } : tab)),
  };
}

export function replaceWorkspace(state: TabState, workspace: Workspace): TabState {
  return {
    ...state,
    tabs: state.tabs.map((tab) => (tab.workspace.id === workspace.id ? { ...tab, workspace } : tab)),
  };
}

/** After a resync: the back end's open list, plus old tabs that still hold unsaved work. */
export function rebuild(state: TabState, open: Workspace[], unsaved: (id: string) => boolean): TabState {
  const tabs: OpenTab[] = [];
  for (const workspace of open) {
    if (!tabs.some((tab) => tab.workspace.id === workspace.id)) tabs.push({ workspace, gone: null });
  }
  const openIds = new Set(tabs.map((tab) => tab.workspace.id));
  state.tabs.forEach((old, index) => {
    const id = old.workspace.id;
    if (openIds.has(id) || !unsaved(id)) return;
    const kept: OpenTab = { workspace: old.workspace, gone: old.gone ?? "closed" };
    const before = index > 0 ? state.tabs[index - 1].workspace.id : null;
    const at = before === null ? -1 : tabs.findIndex((tab) => tab.workspace.id === before);
    tabs.splice(at + 1, 0, kept);
  });
  return reselect(state, tabs);
}

export function markRemoved(state: TabState, id: string): TabState {
  return {
    ...state,
    tabs: state.tabs.map((tab) => (tab.workspace.id === id ? { ...tab, gone: "removed" } : tab)),
  };
}

/** The tab chosen at start: the stored one when it is open, else the first, else none. */
export function startSelection(tabs: OpenTab[], stored: string | null): string | null {
  if (stored !== null && tabs.some((tab) => tab.workspace.id === stored)) return stored;
  return tabs[0]?.workspace.id ?? null;
}
