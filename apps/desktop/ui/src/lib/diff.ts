// Line classes of a unified diff as the diff view draws them.
export type DiffLineKind = "meta" | "hunk" | "add" | "del" | "ctx";

const HUNK_HEADER = /^@@ -\d+(,\d+)? \+\d+(,\d+)? @@/;

export function classifyDiff(diff: string): Array<{ kind: DiffLineKind; text: string }> {
  const lines = diff.replace(/\r?\n$/, "").split(/\r?\n/);
  let inHunk = false;
  return lines.map((line) => {
    let kind: DiffLineKind;
    if (line.startsWith("diff ")) {
      inHunk = false;
      kind = "meta";
    } else if (HUNK_HEADER.test(line)) {
      inHunk = true;
      kind = "hunk";
    } else if (line.startsWith("index ")) {
      kind = "meta";
    } else if (!inHunk && (line.startsWith("+++") || line.startsWith("---"))) {
      kind = "meta";
    } else if (line.startsWith("+")) {
      kind = "add";
    } else if (line.startsWith("-")) {
      kind = "del";
    } else {
      kind = "ctx";
    }
    return { kind, text: line === "" ? " " : line };
  });
}
