// A text that is still being written, cut into finished blocks and the block still growing.
//
// A block is finished once a blank line outside a fenced code block is followed by a line that
// starts at the margin: nothing written later can change how the text before that line reads,
// except for things defined further down (link references, footnotes) and lists that go on after a
// blank line. Those show as written until the text is finished and rendered whole.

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
