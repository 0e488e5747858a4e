// The Git page's rules without React: change letters, the derived file lists, the texts of
// buttons, hints and errors, and the paths an unstage sends.
import { errorText } from "../../api";
import type { ChangeKind, StatusEntry } from "../../types";

export type Side = "staged" | "changes";
export type Tone = "danger" | "success" | "warning";

/** Which side of which file the diff pane shows. */
export interface Selection {
  path: string;
  staged: boolean;
  untracked: boolean;
}

export const sameSelection = (a: Selection | null, b: Selection | null): boolean =>
  a === b || (a !== null && b !== null && a.path === b.path && a.staged === b.staged && a.untracked === b.untracked);

const KIND_LETTERS: Record<ChangeKind, [string, Tone]> = {
  added: ["A", "success"],
  modified: ["M", "warning"],
  deleted: ["D", "danger"],
  renamed: ["R", "warning"],
  copied: ["C", "warning"],
  type_changed: ["T", "warning"],
};

/** The letter before a path on one side, and its colour: conflicts first, then untracked files. */
export function changeLetter(entry: StatusEntry, side: Side): { letter: string; tone: Tone } {
  if (entry.conflicted) return { letter: "!", tone: "danger" };
  if (entry.untracked) return { letter: "U", tone: "success" };
  const [letter, tone] = KIND_LETTERS[(side === "staged" ? entry.staged : entry.unstaged) ?? "modified"];
  return { letter, tone };
}

export interface FileLists {
  staged: StatusEntry[];
  changes: StatusEntry[];
  protectedStaged: StatusEntry[];
  protectedChanges: StatusEntry[];
  plainChanges: StatusEntry[];
}

/** The lists of the page; a partly staged file is in both. */
export function fileLists(files: readonly StatusEntry[]): FileLists {
  const staged = files.filter((f) => f.staged !== null);
  const changes = files.filter((f) => f.unstaged !== null || f.untracked || f.conflicted);
  return {
    staged,
    changes,
    protectedStaged: staged.filter((f) => f.protection),
    protectedChanges: changes.filter((f) => f.protection),
    plainChanges: changes.filter((f) => !f.protection),
  };
}

/** What an unstage of these entries sends: each path and a rename's or copy's source, once. */
export function unstagePaths(entries: readonly StatusEntry[]): string[] {
  const paths = entries.flatMap((e) => (e.orig_path ? [e.path, e.orig_path] : [e.path]));
  return [...new Set(paths)];
}

export const commitButtonText = (staged: number): string =>
  staged === 0 ? "Commit" : `Commit ${staged} ${staged === 1 ? "file" : "files"}`;

/** The hint beside "Stage all" while it leaves protected files out; none when there are none. */
export function stageAllHint(skipped: number): string | null {
  if (skipped === 0) return null;
  if (skipped === 1) {
    return "Stage all skips the file marked “secrets?”. Add it to .gitignore, or stage it by itself if you really mean to.";
  }
  return `Stage all skips the ${skipped} files marked “secrets?”. Add them to .gitignore, or stage them one by one if you really mean to.`;
}

export const aheadBehindText = (ahead: number, behind: number, upstream: string): string =>
  `↑${ahead} ↓${behind} ${upstream}`;

/** What a switch that left Git LFS files as pointers tells the user. */
export function lfsPointerNotice(lfsAddress: string, origin: string): string {
  return (
    `Its Git LFS files were left as pointers: they would download from ${lfsAddress}, not from ${origin}. ` +
    "Run `git lfs pull` in a terminal if you trust it."
  );
}

/** An error's text without Git's "fatal: " or "error: ", and Git's branch clash in plain words. */
export function gitErrorText(error: unknown): string {
  const text = errorText(error).replace(/^(fatal|error): /, "");
  const clash = /a branch named '(.*?)' already exists/.exec(text);
  return clash ? `A branch named ${clash[1]} already exists.` : text;
}

export interface SecretConfirmTexts {
  title: string;
  text: string;
  confirm: string;
}

export function secretConfirmTexts(action: "stage" | "commit", files: number): SecretConfirmTexts {
  const one = files === 1;
  return {
    title: action === "stage" ? "Stage this file?" : one ? "Commit this file?" : "Commit these files?",
    text: one
      ? "This file looks like it may hold secrets. Once committed and pushed, anyone who can read the repository can read it."
      : "These files look like they may hold secrets. Once committed and pushed, anyone who can read the repository can read them.",
    confirm: action === "stage" ? "Stage anyway" : "Commit anyway",
  };
}

/** The path inside the workspace for a repository path, or none when it lies outside it. */
export function workspacePath(path: string, prefix: string): string | null {
  return path.startsWith(prefix) ? path.slice(prefix.length) : null;
}
