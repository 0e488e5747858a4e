// Workspaces whose folder is gone from disk (moved or deleted), as the pages last found them.
// Shared by every view of the page, so that each page of such a workspace says the same thing.
import { useSyncExternalStore } from "react";
import { api, isCommandError } from "../api";

const gone = new Set<string>();
const listeners = new Set<() => void>();

export function reportFolderGone(workspaceId: string, isGone: boolean): void {
  if (gone.has(workspaceId) === isGone) return;
  if (isGone) gone.add(workspaceId);
  else gone.delete(workspaceId);
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useFolderGone(workspaceId: string | null): boolean {
  return useSyncExternalStore(subscribe, () => workspaceId !== null && gone.has(workspaceId));
}

/** A failed listing of the workspace's root: not_found there means no folder is left to list. */
export function rootMissing(failure: unknown): boolean {
  return isCommandError(failure) && failure.code === "not_found";
}

/** Lists the root to learn whether the folder is there; other failures change nothing. */
export async function checkFolder(workspaceId: string): Promise<void> {
  try {
    await api.listDir(workspaceId, "");
    reportFolderGone(workspaceId, false);
  } catch (failure) {
    if (rootMissing(failure)) reportFolderGone(workspaceId, true);
  }
}
