// Replies and summaries as GitHub-flavoured Markdown: file links open the editor, images are never
// fetched, code blocks get a copy button, raw HTML is shown as text.
import { gfmFootnoteFromMarkdown } from "mdast-util-gfm-footnote";
import { gfmStrikethroughFromMarkdown } from "mdast-util-gfm-strikethrough";
import { gfmTableFromMarkdown } from "mdast-util-gfm-table";
import { gfmTaskListItemFromMarkdown } from "mdast-util-gfm-task-list-item";
import { gfmFootnote } from "micromark-extension-gfm-footnote";
import { gfmStrikethrough } from "micromark-extension-gfm-strikethrough";
import { gfmTable } from "micromark-extension-gfm-table";
import { gfmTaskListItem } from "micromark-extension-gfm-task-list-item";
import {
  createContext,
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useReducer,
  useRef,
  type CSSProperties,
  type ReactElement,
  type ReactNode,
} from "react";
import ReactMarkdown, { defaultUrlTransform, type Components, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openExternal } from "../api";
import { CopyButton } from "../components/feedback";
import { keepsAsWritten, parseFileLink, type FileLink } from "./fileLinks";
import { finishedBlocks, liveBlocks, type LiveBlocks } from "./liveBlocks";

/** Where file links go; without a provider they do nothing. */
export const FileLinkContext = createContext<((link: FileLink) => void) | null>(null);

const WEB = /^https?:/i;

export function urlTransform(url: string): string {
  return keepsAsWritten(url) ? url : defaultUrlTransform(url);
}

/** The text of rendered children: text and numbers as they are, lists joined, elements by theirs. */
export function textOf(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (typeof node === "object" && "props" in node) {
    return textOf((node as { props: { children?: ReactNode } }).props.children);
  }
  return "";
}

function MarkdownLink({ href, children }: { href?: string; children?: ReactNode }) {
  const onFile = useContext(FileLinkContext);
  const address = href ?? "";
  return (
    <a
      href={address}
      title={address}
      onClick={(event) => {
        event.preventDefault();
        if (WEB.test(address)) {
          openExternal(address);
          return;
        }
        const link = parseFileLink(address);
        if (link && onFile) onFile(link);
      }}
    >
      {children}
    </a>
  );
}

const components: Components = {
  a: ({ href, children }) => <MarkdownLink href={href}>{children}</MarkdownLink>,
  img: ({ alt, src }) => (
    <span className="md-image" title={typeof src === "string" ? src : undefined}>
      {alt || "Image"}
    </span>
  ),
  pre: ({ children, style }) => (
    <div className="md-code" style={style}>
      <CopyButton text={textOf(children).replace(/\n$/, "")} className="md-copy" />
      <pre>{children}</pre>
    </div>
  ),
  table: ({ children, style }) => (
    <div className="md-table" style={style}>
      <table>{children}</table>
    </div>
  ),
};

// GitHub-flavoured Markdown but for its literal autolinks (bare www., http and e-mail addresses),
// whose syntax makes parsing one long paragraph take time that grows faster than its length in
// the window's JavaScript engine. Explicit links and <…> autolinks are plain Markdown and stay.
function gfmWithoutLiteralAutolinks(this: { data(): object }) {
  const data = this.data() as Record<string, unknown[] | undefined>;
  const add = (key: string, ...extensions: unknown[]) => (data[key] ??= []).push(...extensions);
  add("micromarkExtensions", gfmFootnote(), gfmStrikethrough(), gfmTable(), gfmTaskListItem());
  add(
    "fromMarkdownExtensions",
    gfmFootnoteFromMarkdown(),
    gfmStrikethroughFromMarkdown(),
    gfmTableFromMarkdown(),
    gfmTaskListItemFromMarkdown(),
  );
}

/** At most this many UTF-16 units go in one text node of the page. */
export const TEXT_NODE_UNITS = 2048;

/**
 * The text in pieces of at most `TEXT_NODE_UNITS` units, each cut after a blank or line break
 * where the piece has one, never inside a surrogate pair. The window lays out one long text node
 * with emoji or other text that needs font fallback in time that grows with the square of its
 * length; pieces side by side read and wrap the same.
 */
export function textPieces(text: string): string[] {
  if (text.length <= TEXT_NODE_UNITS) return [text];
  const pieces: string[] = [];
  let at = 0;
  while (text.length - at > TEXT_NODE_UNITS) {
    let end = at + TEXT_NODE_UNITS;
    let blank = end - 1;
    while (blank > at + TEXT_NODE_UNITS / 2 && text[blank] !== " " && text[blank] !== "\n") blank -= 1;
    if (text[blank] === " " || text[blank] === "\n") end = blank + 1;
    else if (/[\uDC00-\uDFFF]/.test(text[end])) end -= 1;
    pieces.push(text.slice(at, end));
    at = end;
  }
  pieces.push(text.slice(at));
  return pieces;
}

/** A text and its pieces (see `textPieces`). */
export interface TextCut {
  text: string;
  pieces: string[];
}

const BLANK = /[ \n]/;

/**
 * The pieces of `text`, which may go on from the text `before` was cut from: those pieces are
 * kept as they are and only what follows them is cut, so the page adds text nodes after the ones
 * it has and changes none of them (the window lays out a whole paragraph again when one of its
 * text nodes changed and others were added). They are kept when the old end is next to a blank
 * or line break, where a cut reads and wraps the same; otherwise the text is cut afresh.
 */
export function grownPieces(text: string, before?: TextCut): TextCut {
  const end = before?.text.length ?? 0;
  if (before && end > 0 && text.length >= end && text.startsWith(before.text)) {
    if (end === text.length) return before;
    if (BLANK.test(text[end - 1]) || BLANK.test(text[end])) {
      return { text, pieces: [...before.pieces, ...textPieces(text.slice(end))] };
    }
  }
  return { text, pieces: textPieces(text) };
}

/**
 * At most this many UTF-16 units go in one run of a long paragraph: a box of its own that the
 * window lays out only while it is on screen or near it.
 */
export const RUN_UNITS = 4 * TEXT_NODE_UNITS;

/**
 * The lengths in runs: consecutive items, each run as many as fit in `RUN_UNITS` (one at least).
 * Items only added at the end leave every run but the last as it was.
 */
export function runsOf(lengths: number[]): [start: number, end: number][] {
  const runs: [number, number][] = [];
  let start = 0;
  let units = 0;
  lengths.forEach((length, i) => {
    if (i > start && units + length > RUN_UNITS) {
      runs.push([start, i]);
      start = i;
      units = 0;
    }
    units += length;
  });
  if (start < lengths.length) runs.push([start, lengths.length]);
  return runs;
}

// Characters on one line of the column, as last measured (see `measureColumn`).
let lineUnits = 70;

/**
 * The lines a text takes in a column of `columnUnits` characters: each of its lines wrapped, an
 * empty one a line too. What a box not laid out yet is taken to be, until it is laid out once.
 */
export function estimateLines(text: string, columnUnits: number): number {
  return estimatePiecesLines([text], columnUnits);
}

/**
 * The lines of the text the pieces make when joined (see `estimateLines`), read piece by piece:
 * a run's pieces are not joined into one string just to be counted.
 */
export function estimatePiecesLines(pieces: readonly string[], columnUnits: number): number {
  const width = Math.max(1, Math.floor(columnUnits));
  let lines = 0;
  // The length of the line that goes on across pieces.
  let line = 0;
  for (const piece of pieces) {
    let at = 0;
    for (let end = piece.indexOf("\n"); end !== -1; end = piece.indexOf("\n", at)) {
      lines += Math.max(1, Math.ceil((line + end - at) / width));
      line = 0;
      at = end + 1;
    }
    line += piece.length - at;
  }
  return lines + Math.max(1, Math.ceil(line / width));
}

/** The style that gives a box its estimated height, in lines of its own line height. */
export function estimateStyle(text: string): CSSProperties {
  return linesStyle(estimateLines(text, lineUnits));
}

const linesStyle = (lines: number) => ({ "--md-lines": lines }) as CSSProperties;

// One observer for every rendered text: the column's width in characters of its font (about
// 0.65 em each in the body's proportional font, blanks included).
let columns: ResizeObserver | undefined;
function measureColumn(element: HTMLElement) {
  if (typeof ResizeObserver === "undefined") return () => {};
  columns ??= new ResizeObserver((entries) => {
    const entry = entries[entries.length - 1];
    const font = parseFloat(getComputedStyle(entry.target).fontSize) || 14;
    if (entry.contentRect.width > 0) lineUnits = Math.max(20, Math.floor(entry.contentRect.width / (font * 0.65)));
  });
  columns.observe(element);
  return () => columns?.unobserve(element);
}

/**
 * Runs of a long text go in boxes of this many runs each. The window lays out again every box of
 * a paragraph when one of them changes, so a growing text would cost it time that grows with its
 * runs; in boxes of runs it lays out the last box's runs and the paragraph's boxes.
 */
export const RUNS_PER_BOX = 8;

/** The runs (see `runsOf`) in boxes of `RUNS_PER_BOX`; consecutive runs, one box at least. */
export function boxesOf(runs: [start: number, end: number][]): [start: number, end: number][][] {
  const boxes: [number, number][][] = [];
  for (let at = 0; at < runs.length; at += RUNS_PER_BOX) boxes.push(runs.slice(at, at + RUNS_PER_BOX));
  return boxes;
}

/**
 * Text pieces in runs (see `runsOf`), one at least, and more than one in boxes of runs (see
 * `RUNS_PER_BOX`). Keyed by place, so a text that grows keeps the runs and boxes it had and adds
 * to the last.
 */
export function Runs({ pieces }: { pieces: string[] }): ReactNode {
  const runs = runsOf(pieces.map((piece) => piece.length));
  if (runs.length === 1) return <Run pieces={pieces} />;
  return boxesOf(runs).map((box) => {
    const start = box[0][0];
    return <RunBox key={start} pieces={pieces.slice(start, box[box.length - 1][1])} />;
  });
}

const samePieces = (before: { pieces: string[] }, now: { pieces: string[] }) =>
  before.pieces.length === now.pieces.length && before.pieces.every((p, i) => p === now.pieces[i]);

// One box of runs, its estimate their lines; not rendered again while its pieces are the same.
const RunBox = memo(function RunBox({ pieces }: { pieces: string[] }) {
  const runs = runsOf(pieces.map((piece) => piece.length)).map(([start, end]) => pieces.slice(start, end));
  const lines = runs.reduce((sum, run) => sum + estimatePiecesLines(run, lineUnits), 0);
  return (
    <span className="md-runs" style={linesStyle(lines)}>
      {runs.map((run, i) => (
        <Run key={i} pieces={run} />
      ))}
    </span>
  );
}, samePieces);

// One run; a run whose pieces are the same strings is not rendered again, so a growing text
// renders only its last run.
const Run = memo(function Run({ pieces }: { pieces: string[] }) {
  return (
    <span className="md-run" style={linesStyle(estimatePiecesLines(pieces, lineUnits))}>
      {pieces}
    </span>
  );
}, samePieces);

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

function hastText(node: HastNode): string {
  if (node.type === "text") return node.value!;
  return node.children ? node.children.map(hastText).join("") : "";
}

// Long text nodes of the rendered tree as several text nodes (see `textPieces`); each block of
// the text with its estimated height, and a long paragraph in runs (see `Runs`), so the window
// lays out only the boxes on screen.
function splitLongText() {
  const split = (node: HastNode) => {
    if (!node.children) return;
    if (node.children.some((child) => child.type === "text" && child.value!.length > TEXT_NODE_UNITS)) {
      node.children = node.children.flatMap((child) =>
        child.type === "text" ? textPieces(child.value!).map((value) => ({ type: "text", value })) : [child],
      );
    }
    node.children.forEach(split);
  };
  const box = (className: string, lines: number, children: HastNode[]): HastNode => ({
    type: "element",
    tagName: "span",
    properties: { className: [className], style: `--md-lines: ${lines}` },
    children,
  });
  const inRuns = (paragraph: HastNode) => {
    const texts = paragraph.children!.map(hastText);
    if (texts.reduce((units, text) => units + text.length, 0) <= RUN_UNITS) return;
    const children = paragraph.children!;
    const lines = (start: number, end: number) => estimatePiecesLines(texts.slice(start, end), lineUnits);
    paragraph.children = boxesOf(runsOf(texts.map((text) => text.length))).map((runs) =>
      box(
        "md-runs",
        runs.reduce((sum, [start, end]) => sum + lines(start, end), 0),
        runs.map(([start, end]) => box("md-run", lines(start, end), children.slice(start, end))),
      ),
    );
  };
  return (root: HastNode) => {
    split(root);
    for (const block of root.children ?? []) {
      if (block.type !== "element") continue;
      const text = hastText(block);
      block.properties = { ...block.properties, style: `--md-lines: ${estimateLines(text, lineUnits)}` };
      if (block.tagName === "p") inRuns(block);
    }
  };
}

/** How a text is rendered in one go: the reference every block-by-block render matches. */
export const markdownOptions = { remarkPlugins: [remarkGfm], components, urlTransform } satisfies Options;
const blockOptions = { ...markdownOptions, rehypePlugins: [splitLongText] } satisfies Options;
const longBlockOptions = { ...blockOptions, remarkPlugins: [gfmWithoutLiteralAutolinks] } satisfies Options;

// What marks a text as more than words: characters that open inline syntax anywhere in a line
// (escapes, code, emphasis, strikethrough, links, footnotes, HTML, entities, table cells), the
// byte-order mark and control characters but the line feed (tabs, carriage returns and NUL read
// differently). One pattern, so a long text is read once, by the pattern engine.
// eslint-disable-next-line no-control-regex -- control characters are what it looks for
const MORE_THAN_WORDS = /[\\`*_~[\]<&|\uFEFF\x00-\x09\x0b-\x1f]/;

// A line that starts as a paragraph's own line: up to three blanks, then a letter or any
// character past ASCII, so no block (heading, quote, list, rule, fence, setext line, code) starts
// there. Only its start is read: a long paragraph is one long line.
const PLAIN_LINE = /^ {0,3}[A-Za-z\u0080-\uFFFF]/;

// The text without the blanks that end it, found from its end (a pattern would try each blank of a
// long line).
function withoutEndBlanks(text: string): string {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 0x20) end -= 1;
  return end === text.length ? text : text.slice(0, end);
}

/**
 * The text of the one paragraph a block renders as, when the block is words alone (see
 * `MORE_THAN_WORDS` and `PLAIN_LINE`) without literal autolinks; undefined otherwise. Blank lines
 * around it go, as do the blanks that start each line and those that end the last one.
 */
export function plainParagraph(block: string): string | undefined {
  if (MORE_THAN_WORDS.test(block)) return undefined;
  // A long paragraph is mostly one line, which is not copied into a list of one.
  const lines = block.includes("\n") ? block.split("\n") : [block];
  let first = 0;
  let end = lines.length;
  while (first < end && /^ *$/.test(lines[first])) first += 1;
  while (end > first && /^ *$/.test(lines[end - 1])) end -= 1;
  if (first === end) return undefined;
  const kept: string[] = [];
  for (let i = first; i < end; i += 1) {
    const line = i === end - 1 ? withoutEndBlanks(lines[i]) : lines[i];
    // Only the first line's start tells a paragraph from indented code; later lines go on with
    // the paragraph however far they are indented.
    const own = i === first ? line : line.replace(/^ +/, "");
    // A blank before the line feed would make a hard break.
    if (!PLAIN_LINE.test(own) || own.endsWith(" ")) return undefined;
    kept.push(own.replace(/^ +/, ""));
  }
  return kept.join("\n");
}

// What may start a literal autolink (a web or e-mail address written bare), which the renderer
// links in blocks that are not long.
const AUTOLINK_START = /[@:]|www\./i;

/**
 * The paragraph a block that is not long renders as, when it is words alone (see
 * `plainParagraph`) and holds nothing that may start a literal autolink; undefined otherwise.
 */
export function wordsParagraph(block: string): string | undefined {
  return AUTOLINK_START.test(block) ? undefined : plainParagraph(block);
}

/** A block and its paragraph (see `plainParagraph`). */
export interface PlainCut {
  block: string;
  paragraph: string | undefined;
}

/**
 * The paragraph of `block`, which may go on from the block `before` was read for: when that one
 * was words alone and ended in a word, and what was added holds no line break, only the added
 * text is read, so a long growing paragraph costs what it grew by; otherwise the block is read
 * afresh.
 */
export function grownParagraph(block: string, before?: PlainCut): PlainCut {
  const end = before?.block.length ?? 0;
  if (before?.paragraph !== undefined && end > 0 && block.length > end && !BLANK.test(before.block[end - 1])) {
    if (block.startsWith(before.block)) {
      const added = block.slice(end);
      if (!added.includes("\n")) {
        if (MORE_THAN_WORDS.test(added)) return { block, paragraph: undefined };
        // Blanks that end the line end the paragraph, and go; the word before them stays.
        return { block, paragraph: before.paragraph + withoutEndBlanks(added) };
      }
    }
  }
  return { block, paragraph: plainParagraph(block) };
}

// The paragraph of the block looked at last: a growing block past the live bound is looked at
// each time it is shown, read only where it grew, and again when the finished text is rendered.
let lastPlain: PlainCut | undefined;
function plainOnce(block: string): string | undefined {
  if (lastPlain?.block !== block) lastPlain = grownParagraph(block, lastPlain);
  return lastPlain.paragraph;
}

/**
 * Past this many UTF-16 units the growing block is not handed to the parser until it is finished:
 * words alone show as their paragraph, anything else as written.
 */
export const LIVE_MARKDOWN_UNITS = 8000;

// Rendered blocks by their text, kept across renders and mounts (a chat opened again shows its
// replies without parsing them again), the least recently shown dropped past a total size. A
// growing block is not kept, only its last render, which is kept once the block is finished.
const CACHED_UNITS = 1 << 22;
const cached = [new Map<string, ReactElement>(), new Map<string, ReactElement>()];
let cachedUnits = 0;
let growing: { text: string; element: ReactElement } | undefined;

function rendered(text: string, long: boolean, keep: boolean): ReactElement {
  const cache = cached[long ? 1 : 0];
  const known = cache.get(text) ?? (!long && growing?.text === text ? growing.element : undefined);
  if (known !== undefined && !keep) return known;
  if (known !== undefined) {
    if (cache.delete(text)) cachedUnits -= text.length;
  }
  const element =
    known ?? (ReactMarkdown({ ...(long ? longBlockOptions : blockOptions), children: text }) as ReactElement);
  if (!keep) {
    growing = { text, element };
    return element;
  }
  cache.set(text, element);
  cachedUnits += text.length;
  for (const other of cached) {
    for (const key of other.keys()) {
      if (cachedUnits <= CACHED_UNITS) break;
      other.delete(key);
      cachedUnits -= key.length;
    }
  }
  return element;
}

/**
 * At most about this many UTF-16 units of blocks not rendered before go to the parser in one
 * render of a text; the blocks after them show as written and are rendered in the frames that
 * follow, so text that comes or finishes all at once does not hold the page for its whole parse.
 * The first such block always goes, however long.
 */
export const FRAME_PARSE_UNITS = 16000;

/**
 * The parser's share of one render of a text that was already finished when it was first shown
 * (a reply of a chat just opened): about a screen of text. Such a text goes to the parser from
 * its end, where the log shows it, a screen at a time, so its last screen shows in the first
 * frame and the frames after it stay short while the rest is rendered upward.
 */
export const OPENED_PARSE_UNITS = 4000;

// Whether a block shows without going to the parser: rendered before, or words alone.
function renderedBefore(text: string, long: boolean): boolean {
  if (cached[long ? 1 : 0].has(text) || (!long && growing?.text === text)) return true;
  return long && plainOnce(text) !== undefined;
}

/**
 * One block of a text. `keep` false: a growing block, rendered but not kept; `written`: a growing
 * block past the live bound that is more than words, shown as written; `plain`: a block whose
 * paragraph is words alone (see `wordsParagraph`), shown as it.
 */
const Block = memo(
  function Block({
    text,
    long = false,
    keep = true,
    written = false,
    plain,
  }: {
    text: string;
    long?: boolean;
    keep?: boolean;
    written?: boolean;
    plain?: string;
  }) {
    // The pieces of a long block shown as written or as its paragraph, kept while it grows.
    const cut = useRef<TextCut | undefined>(undefined);
    if (written) {
      cut.current = grownPieces(text, cut.current);
      return (
        <p className="md-live" style={estimateStyle(text)}>
          <Runs pieces={cut.current.pieces} />
        </p>
      );
    }
    // A long block of words alone is its paragraph: built here, it need not go through the parser,
    // whose time for one long paragraph is what the reader waits for when the reply ends.
    const paragraph = long ? plainOnce(text) : undefined;
    if (paragraph !== undefined) {
      cut.current = grownPieces(paragraph, cut.current);
      return (
        <p style={estimateStyle(paragraph)}>
          <Runs pieces={cut.current.pieces} />
        </p>
      );
    }
    // Words alone read as the parser would render them: one paragraph, its text in pieces.
    if (plain !== undefined) {
      return (
        <p style={estimateStyle(plain)}>
          {plain.length > RUN_UNITS ? <Runs pieces={textPieces(plain)} /> : textPieces(plain)}
        </p>
      );
    }
    return rendered(text, long, keep);
  },
  // A growing block that is finished as it was last shown is not rendered again, unless it was
  // shown as written.
  (before, now) =>
    before.text === now.text &&
    before.long === now.long &&
    before.written === now.written &&
    before.plain === now.plain,
);

/**
 * A text rendered block by block, each block once. Once finished (`live` false) the blocks are
 * those the text had while it was written, joined where a block reaches across a cut; a block
 * longer than `LIVE_MARKDOWN_UNITS` is rendered without literal autolinks, so a long reply shows
 * in time that grows with its length. A block of words alone, live or finished, is built as the
 * paragraph it makes without the parser. While `live`, only the growing block is rendered again as
 * text comes; past `LIVE_MARKDOWN_UNITS` it is not parsed: words alone show as the paragraph they
 * make, anything else as written. Live and finished render the same list of blocks, so a reply
 * that finishes keeps in the page what it showed while it was written.
 */
export const Markdown = memo(function Markdown({ text, live = false }: { text: string; live?: boolean }) {
  // The cut of the text last shown: a text that goes on from it is read only where it is new.
  const cut = useRef<LiveBlocks | undefined>(undefined);
  const root = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => measureColumn(root.current!), []);
  const now = liveBlocks(text, cut.current);
  cut.current = now;
  const finished = live ? undefined : finishedBlocks(text, now);
  // Whether the text was finished when first shown: it is then read from its end (see
  // `OPENED_PARSE_UNITS`); a text written here keeps the order it was written in.
  const opened = useRef(!live);
  const fromEnd = opened.current && finished !== undefined;
  // The paragraphs of the blocks of words alone, each block read once: they need no parser, live
  // or finished, so the first words of a reply show without it too.
  const plains = useRef<Map<string, string | undefined> | null>(null);
  const plainOf = (block: string, longest = block.length): string | undefined => {
    if (longest > LIVE_MARKDOWN_UNITS) return undefined;
    plains.current ??= new Map();
    if (!plains.current.has(block)) plains.current.set(block, wordsParagraph(block));
    return plains.current.get(block);
  };
  // The parser's share of this render (see `FRAME_PARSE_UNITS`); once a block waits, every
  // block after it waits too, so the text is rendered from the top down, or from the end up.
  const [, nextFrame] = useReducer((frames: number) => frames + 1, 0);
  let budget = fromEnd ? OPENED_PARSE_UNITS : FRAME_PARSE_UNITS;
  let waiting = false;
  const waits = (block: string, long: boolean) => {
    if (renderedBefore(block, long)) return waiting;
    if (waiting || budget <= 0) return (waiting = true);
    budget -= block.length;
    return false;
  };
  useEffect(() => {
    if (!waiting) return;
    const frame = requestAnimationFrame(nextFrame);
    return () => cancelAnimationFrame(frame);
  });
  const shown: ReactNode[] = [];
  // The line break that separates blocks in a render of the whole text.
  const add = (block: ReactElement) => {
    if (shown.length > 0) shown.push("\n");
    shown.push(block);
  };
  if (finished) {
    const plain = finished.map((block) => plainOf(block.text, block.longest));
    const written = finished.map(() => false);
    for (let n = 0; n < finished.length; n += 1) {
      const i = fromEnd ? finished.length - 1 - n : n;
      const block = finished[i];
      // Words alone need no parser, but in a text read from its end take their place in the
      // screen's share: the blocks above the last screen wait for the frames after it.
      if (plain[i] === undefined) written[i] = waits(block.text, block.longest > LIVE_MARKDOWN_UNITS);
      else if (fromEnd) budget -= block.text.length;
    }
    finished.forEach((block, i) => {
      const long = block.longest > LIVE_MARKDOWN_UNITS;
      add(<Block key={i} text={block.text} long={long} written={written[i]} plain={plain[i]} />);
    });
  } else {
    now.blocks.forEach((block, i) => {
      const plain = plainOf(block);
      add(<Block key={i} text={block} written={plain === undefined && waits(block, false)} plain={plain} />);
    });
    const tail = text.slice(now.tail);
    const long = tail.length > LIVE_MARKDOWN_UNITS;
    if (tail !== "") {
      // The growing block changes with every render: read as it is, not kept.
      const plain = long ? undefined : wordsParagraph(tail);
      add(
        <Block
          key={now.blocks.length}
          text={tail}
          long={long}
          keep={false}
          written={long && plainOnce(tail) === undefined}
          plain={plain}
        />,
      );
    }
  }
  return (
    <div className="markdown" ref={root}>
      {shown}
    </div>
  );
});

/** A text still being written (see `Markdown`); once written, show it with `Markdown`. */
export function LiveMarkdown({ text }: { text: string }) {
  return <Markdown text={text} live />;
}
