// Text drafts that survive page switches: a page-wide map from a draft key to its text.
import { useCallback, useState } from "react";

const drafts = new Map<string, string>();

export function commitMessageDraftKey(workspaceId: string): string {
  return `commit-message:${workspaceId}`;
}

export function readDraft(key: string): string {
  return drafts.get(key) ?? "";
}

export function writeDraft(key: string, text: string): void {
  if (text === "") drafts.delete(key);
  else drafts.set(key, text);
}

export function clearDraft(key: string): void {
  drafts.delete(key);
}

export function useDraft(key: string): [string, (text: string) => void] {
  const [, rerender] = useState(0);
  const set = useCallback(
    (text: string) => {
      writeDraft(key, text);
      rerender((n) => n + 1);
    },
    [key],
  );
  return [readDraft(key), set];
}
