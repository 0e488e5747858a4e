// A text that is still being written, cut into finished blocks and the block still growing.
//
// A block is finished once a blank line outside a fenced code block is followed by a line that
// starts at the margin: nothing written later can change how the text before that line reads,
// except for things defined further down (link references, footnotes), lists that go on after a
// blank line and HTML blocks that go on over blank lines. Those show as written until the text is
// finished; a finished text is cut the same way and joined again where those reach across a cut.

export interface LiveBlocks {
  /** The text the cut was made for. */
  text: string;
  /** Finished blocks, in order; joined they are the text up to `tail`. */
  blocks: string[];
  /** Where the growing block starts. */
  tail: number;
  /** Where the first line not yet read starts. */
  scanned: number;
  /** The fence of an open code block (its character and length), or "" outside one. */
  fence: string;
  /** Whether the line read last was blank, outside a code block. */
  afterBlank: boolean;
}

const EMPTY: LiveBlocks = { text: "", blocks: [], tail: 0, scanned: 0, fence: "", afterBlank: false };
const FENCE = /^[ \t]*(`{3,}|~{3,})/;

/**
 * The blocks of `text`. With the cut of an earlier copy of the text, only what was added since is
 * read and the finished blocks stay the same strings; a text that does not go on from that copy
 * is cut afresh.
 */
export function liveBlocks(text: string, before: LiveBlocks = EMPTY): LiveBlocks {
  // The cut reads every line up to `scanned`, and the first unit after it.
  const read = before.text.slice(0, before.scanned + 1);
  const goesOn = text.length >= read.length && text.startsWith(read);
  let { blocks, tail, scanned, fence, afterBlank } = goesOn ? before : EMPTY;
  let changed = false;
  for (let end = text.indexOf("\n", scanned); end !== -1; end = text.indexOf("\n", scanned)) {
    const line = text.slice(scanned, end);
    if (fence !== "") {
      const close = FENCE.exec(line);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length && line.trim() === close[1]) {
        fence = "";
      }
    } else if (line.trim() === "") {
      afterBlank = true;
    } else {
      if (afterBlank && !/^\s/.test(line)) {
        if (!changed) blocks = blocks.slice();
        changed = true;
        blocks.push(text.slice(tail, scanned));
        tail = scanned;
      }
      afterBlank = false;
      const open = FENCE.exec(line);
      // A run of backticks with a backtick after it opens inline code, not a block.
      if (open && !(open[1][0] === "`" && line.indexOf("`", line.indexOf(open[1]) + open[1].length) !== -1)) {
        fence = open[1];
      }
    }
    scanned = end + 1;
  }
  // The line being written ends the block above once its first unit shows it starts at the margin.
  if (fence === "" && afterBlank && scanned < text.length && !/\s/.test(text[scanned])) {
    if (!changed) blocks = blocks.slice();
    blocks.push(text.slice(tail, scanned));
    tail = scanned;
    afterBlank = false;
  }
  return { text, blocks, tail, scanned, fence, afterBlank };
}

/** A block of a finished text, and the longest block of its cut that it holds. */
export interface FinishedBlock {
  text: string;
  longest: number;
}

// A list item's marker at the margin: a list that goes on after a blank line is one list.
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
// What stands before a line's own content inside block quotes and list items.
const CONTAINERS = /^[ \t>]*(?:(?:[-+*]|\d{1,9}[.)])[ \t]+[ \t>]*)*/;
// HTML blocks that go on over blank lines, with what ends them.
const HTML_BLOCKS: [RegExp, RegExp][] = [
  [/^<(?:script|pre|style|textarea)(?=[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^<!--/, /-->/],
  [/^<\?/, /\?>/],
  [/^<!\[CDATA\[/, /\]\]>/],
  [/^<![A-Za-z]/, />/],
];

/**
 * Reads the lines of a block that starts outside a code block: whether it holds what could be a
 * definition (a link reference or footnote, which reach across blocks), and the end of an HTML
 * block still open after it, given the one open before it (null for none).
 */
function readBlock(block: string, open: RegExp | null): { defines: boolean; open: RegExp | null } {
  let fence = "";
  let defines = false;
  const colon = block.includes("]:");
  for (const line of block.split("\n")) {
    if (open !== null) {
      if (open.test(line)) open = null;
      continue;
    }
    if (fence !== "") {
      const close = FENCE.exec(line);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length && line.trim() === close[1]) {
        fence = "";
      }
      continue;
    }
    const own = line.slice(CONTAINERS.exec(line)![0].length);
    if (colon && own.startsWith("[")) defines = true;
    for (const [start, end] of HTML_BLOCKS) {
      const at = start.exec(own);
      if (at) {
        if (!end.test(own.slice(at[0].length))) open = end;
        break;
      }
    }
    const opened = FENCE.exec(line);
    if (opened && !(opened[1][0] === "`" && line.indexOf("`", line.indexOf(opened[1]) + opened[1].length) !== -1)) {
      fence = opened[1];
    }
  }
  return { defines, open };
}

/**
 * The blocks of a finished text, to be rendered one by one with the same result as the whole
 * text at once: the cut of the growing text, joined again where the text on both sides of a cut
 * belongs together (a list going on, an HTML block over blank lines, a leading blank block), and
 * the whole text as one block when it may define link references or footnotes.
 */
export function finishedBlocks(text: string, cut: LiveBlocks = liveBlocks(text)): FinishedBlock[] {
  const pieces = cut.tail < text.length ? [...cut.blocks, text.slice(cut.tail)] : cut.blocks;
  const out: FinishedBlock[] = [];
  let open: RegExp | null = null;
  for (const piece of pieces) {
    const read = readBlock(piece, open);
    if (read.defines) return [{ text, longest: pieces.reduce((most, p) => Math.max(most, p.length), 0) }];
    const last = out[out.length - 1];
    if (last && (open !== null || LIST_ITEM.test(piece) || last.text.trim() === "")) {
      last.text += piece;
      last.longest = Math.max(last.longest, piece.length);
    } else {
      out.push({ text: piece, longest: piece.length });
    }
    open = read.open;
  }
  return out;
}
