// A file's first read, started as its tab opens so that it goes on while the editor's own chunk
// loads; the editor is handed it when it mounts. Outside the editor's chunk, so the workspace view
// can start it at once.
import { api } from "../../api";
import type { FileRead } from "../../types";

const reads = new Map<string, Promise<FileRead>>();
// The answers of those reads once in, so that an editor mounting after them starts with the text.
const answers = new Map<string, FileRead>();
const key = (workspaceId: string, path: string) => `${workspaceId}\n${path}`;

/** Starts reading a file whose tab is opening, unless a read of it is already waiting. */
export function readBeforeEditor(workspaceId: string, path: string): void {
  const at = key(workspaceId, path);
  if (reads.has(at)) return;
  const read = api.readFile(workspaceId, path);
  read.then(
    (answer) => {
      if (reads.get(at) === read) answers.set(at, answer);
    },
    // The editor reports a failure when it takes the read.
    () => {},
  );
  reads.set(at, read);
}

/** The answer of the read started for the file's tab, if it is in and no editor took it. */
export function answeredEarlyRead(workspaceId: string, path: string): FileRead | null {
  return answers.get(key(workspaceId, path)) ?? null;
}

/** The read started for the file's tab, left for the editor to take; none when there is none. */
export function peekEarlyRead(workspaceId: string, path: string): Promise<FileRead> | null {
  return reads.get(key(workspaceId, path)) ?? null;
}

/** The read started for the file's tab, once; none when there is none. */
export function takeEarlyRead(workspaceId: string, path: string): Promise<FileRead> | null {
  const at = key(workspaceId, path);
  const read = reads.get(at) ?? null;
  reads.delete(at);
  answers.delete(at);
  return read;
}

/** Forgets a read no editor took, for a tab that closed before its editor came. */
export function dropEarlyRead(workspaceId: string, path: string): void {
  reads.delete(key(workspaceId, path));
  answers.delete(key(workspaceId, path));
}
