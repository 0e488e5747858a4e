// The unsaved-work registry: unsaved editor files, unsent chat text and chat drafts per workspace,
// shared by every view of the page and kept while views unmount. Not persisted.
import { useSyncExternalStore } from "react";
import { askConfirm } from "../components/confirm";

const unsavedFiles = new Map<string, number>();
const countListeners = new Set<() => void>();
const unsentChats = new Set<string>();
const drafts = new Map<string, Record<string, string>>();

export type ChatDrafts = Record<string, string>;

export function reportUnsavedFiles(workspaceId: string, count: number): void {
  if ((unsavedFiles.get(workspaceId) ?? 0) === count) return;
  if (count > 0) unsavedFiles.set(workspaceId, count);
  else unsavedFiles.delete(workspaceId);
  for (const listener of [...countListeners]) listener();
}

export function unsavedFileCount(workspaceId?: string): number {
  if (workspaceId !== undefined) return unsavedFiles.get(workspaceId) ?? 0;
  let total = 0;
  for (const count of unsavedFiles.values()) total += count;
  return total;
}

function subscribeCounts(listener: () => void): () => void {
  countListeners.add(listener);
  return () => countListeners.delete(listener);
}

export function useUnsavedFileCount(workspaceId: string): number {
  return useSyncExternalStore(subscribeCounts, () => unsavedFileCount(workspaceId));
}

export function reportUnsentChat(workspaceId: string, unsent: boolean): void {
  if (unsent) unsentChats.add(workspaceId);
  else unsentChats.delete(workspaceId);
}

export const chatDrafts = {
  read(workspaceId: string): ChatDrafts {
    return { ...(drafts.get(workspaceId) ?? {}) };
  },
  write(workspaceId: string, entries: ChatDrafts, knownSessionIds?: string[]): void {
    const known = knownSessionIds ? new Set(knownSessionIds) : null;
    const kept: ChatDrafts = {};
    for (const [key, text] of Object.entries(entries)) {
      if (text.trim() === "") continue;
      if (known && key !== "" && !known.has(key)) continue;
      kept[key] = text;
    }
    if (Object.keys(kept).length) drafts.set(workspaceId, kept);
    else drafts.delete(workspaceId);
  },
  clear(workspaceId: string): void {
    drafts.delete(workspaceId);
  },
};

/** Unsaved editor files or unsent chat text; stored drafts alone do not count. */
export function hasUnsavedWork(workspaceId?: string): boolean {
  if (workspaceId === undefined) return unsavedFileCount() > 0 || unsentChats.size > 0;
  return unsavedFileCount(workspaceId) > 0 || unsentChats.has(workspaceId);
}

/** What the browser's leave prompt looks at: unsent chat text or any stored chat draft. */
export function hasAnythingUnsent(): boolean {
  return unsentChats.size > 0 || drafts.size > 0;
}

export function unsavedQuestion(count: number) {
  return {
    title: "Leave without saving?",
    message: count === 1 ? "1 file has unsaved changes." : `${count} files have unsaved changes.`,
    detail: "Your unsaved changes are lost.",
    confirmLabel: "Leave without saving",
    danger: true,
  };
}

/** True when nothing unsaved would be lost, or the user agreed to lose it. */
export async function confirmLeaveUnsaved(workspaceId?: string): Promise<boolean> {
  const count = unsavedFileCount(workspaceId);
  if (count === 0) return true;
  return askConfirm(unsavedQuestion(count));
}

/** Only for tests: forget everything. */
export function resetRegistry(): void {
  unsavedFiles.clear();
  unsentChats.clear();
  drafts.clear();
}
