// Keeping a file's own line endings: the editor's buffer holds one kind of ending, so a file that
// mixes CRLF, LF and CR (or uses CR alone) gets each line's ending back when it is saved.

export interface Line {
  text: string;
  ending: string;
}

export const LCS_CELL_LIMIT = 4_000_000;

/** True when the text's endings would not survive the editor: mixed kinds, or CR on its own. */
export function needsRestoring(text: string): boolean {
  const crlf = text.includes("\r\n");
  const lf = /(^|[^\r])\n/.test(text);
  const cr = /\r(?!\n)/.test(text);
  return cr || Number(crlf) + Number(lf) >= 2;
}

export function splitLines(text: string): Line[] {
  const lines: Line[] = [];
  const separator = /\r\n|\n|\r/g;
  let start = 0;
  for (let match = separator.exec(text); match; match = separator.exec(text)) {
    lines.push({ text: text.slice(start, match.index), ending: match[0] });
    start = match.index + match[0].length;
  }
  if (start < text.length) lines.push({ text: text.slice(start), ending: "" });
  return lines;
}

/** For each new line, the index of the old line it stands for, or -1. */
export function mapLines(old: string[], next: string[]): number[] {
  const map = new Array<number>(next.length).fill(-1);
  let prefix = 0;
  while (prefix < old.length && prefix < next.length && old[prefix] === next[prefix]) {
    map[prefix] = prefix;
    prefix++;
  }
  let oldEnd = old.length;
  let newEnd = next.length;
  while (oldEnd > prefix && newEnd > prefix && old[oldEnd - 1] === next[newEnd - 1]) {
    oldEnd--;
    newEnd--;
    map[newEnd] = oldEnd;
  }
  const m = oldEnd - prefix;
  const n = newEnd - prefix;
  if (m > 0 && n > 0 && m * n <= LCS_CELL_LIMIT) {
    const width = n + 1;
    const table = new Uint32Array((m + 1) * width);
    for (let i = m - 1; i >= 0; i--) {
      for (let j = n - 1; j >= 0; j--) {
        table[i * width + j] =
          old[prefix + i] === next[prefix + j]
            ? table[(i + 1) * width + j + 1] + 1
            : Math.max(table[(i + 1) * width + j], table[i * width + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < m && j < n) {
      if (old[prefix + i] === next[prefix + j]) {
        map[prefix + j] = prefix + i;
        i++;
        j++;
      } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) i++;
      else j++;
    }
  }
  // Runs of unmapped new lines between two mapped ones pair with an old run of the same length.
  let lastNew = -1;
  let lastOld = -1;
  for (let k = 0; k <= next.length; k++) {
    const partner = k === next.length ? old.length : map[k];
    if (partner < 0) continue;
    const newRun = k - lastNew - 1;
    const oldRun = partner - lastOld - 1;
    if (newRun > 0 && newRun === oldRun) {
      for (let r = 1; r <= newRun; r++) map[lastNew + r] = lastOld + r;
    }
    lastNew = k;
    lastOld = partner;
  }
  return map;
}

/** The editor's text with the line endings of the text on disk restored where lines kept place. */
export function restoreLineEndings(baseText: string, editorText: string): string {
  if (editorText === baseText || !needsRestoring(baseText)) return editorText;
  const old = splitLines(baseText);
  const next = splitLines(editorText);
  const map = mapLines(
    old.map((l) => l.text),
    next.map((l) => l.text),
  );
  let out = "";
  next.forEach((line, k) => {
    const partner = map[k] >= 0 ? old[map[k]] : null;
    out += line.text + (line.ending !== "" && partner && partner.ending !== "" ? partner.ending : line.ending);
  });
  return out;
}
