// The Skills page's pure rules: the count text, which packs are still to be checked, and where a
// long path may break.
import type { SkillCatalog } from "../../types";

/** "1 new commit", "2 new commits". */
export function commitCount(n: number): string {
  return `${n} new commit${n === 1 ? "" : "s"}`;
}

/** The git-backed packs of the catalog not checked yet during this visit of the page. */
export function packsToCheck(catalog: SkillCatalog, checked: ReadonlySet<string>): string[] {
  return catalog.packs.filter((pack) => pack.source_url !== null && !checked.has(pack.name)).map((pack) => pack.name);
}

/** The path in pieces that each end after a "/" or "\", so a line may break after every separator. */
export function pathPieces(path: string): string[] {
  return path.match(/[^/\\]*(?:[/\\]|$)/g)?.filter((piece) => piece !== "") ?? [];
}
