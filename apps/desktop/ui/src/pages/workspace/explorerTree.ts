// The explorer's tree as rows in document order, and which folders a file change reloads.
import type { DirEntry } from "../../types";

export const HIDDEN_NAMES = new Set([".DS_Store", "Thumbs.db", "desktop.ini"]);
export const SHOW_STEP = 2000;

export function withoutHidden(entries: DirEntry[]): DirEntry[] {
  return entries.filter((entry) => entry.is_dir || !HIDDEN_NAMES.has(entry.name));
}

export type Row =
  | { kind: "entry"; key: string; entry: DirEntry; depth: number; parent: string }
  | { kind: "more"; key: string; folder: string; depth: number; shown: number; left: number };

export function treeRows(
  listings: Map<string, DirEntry[]>,
  expanded: Set<string>,
  shownCount: Map<string, number>,
): Row[] {
  const rows: Row[] = [];
  const walk = (folder: string, depth: number) => {
    const entries = listings.get(folder);
    if (!entries) return;
    const shown = shownCount.get(folder) ?? SHOW_STEP;
    for (const entry of entries.slice(0, shown)) {
      rows.push({ kind: "entry", key: `row:${entry.path}`, entry, depth, parent: folder });
      if (entry.is_dir && expanded.has(entry.path)) walk(entry.path, depth + 1);
    }
    if (entries.length > shown) {
      rows.push({ kind: "more", key: `more:${folder}`, folder, depth, shown, left: entries.length - shown });
    }
  };
  walk("", 0);
  return rows;
}

export function parentOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

/** The loaded folders a change of these paths reloads: each path's nearest loaded ancestor. */
export function foldersToReload(paths: string[], loaded: Set<string>): string[] {
  const found = new Set<string>();
  for (const path of paths) {
    let folder = parentOf(path);
    while (folder !== "" && !loaded.has(folder)) folder = parentOf(folder);
    if (loaded.has(folder)) found.add(folder);
  }
  return [...found];
}

export function moreText(left: number): string {
  const format = new Intl.NumberFormat();
  return `Show ${format.format(Math.min(SHOW_STEP, left))} more of ${format.format(left)} left`;
}
