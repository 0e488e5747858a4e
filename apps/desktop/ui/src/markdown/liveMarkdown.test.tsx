// @vitest-environment jsdom
// A reply that is still being written renders only its growing block again; once written it is
// rendered block by block, each block once, and shows exactly as the whole text rendered at once.
import { act, render } from "@testing-library/react";
import ReactMarkdown from "react-markdown";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ChatMessage } from "../pages/chat/ChatMessage";
import { throttleMs } from "../pages/chat/chatRules";
import { messageRecord } from "../test/records";
import { finishedBlocks, liveBlocks } from "./liveBlocks";
import {
  FRAME_PARSE_UNITS,
  grownParagraph,
  grownPieces,
  LIVE_MARKDOWN_UNITS,
  LiveMarkdown,
  Markdown,
  markdownOptions,
  OPENED_PARSE_UNITS,
  plainParagraph,
  TEXT_NODE_UNITS,
} from "./Markdown";

// Every text handed to the Markdown renderer, in order.
const renders = vi.hoisted(() => [] as string[]);
vi.mock("react-markdown", async (importOriginal) => {
  const actual = await importOriginal<typeof import("react-markdown")>();
  return {
    ...actual,
    default: (props: Parameters<typeof actual.default>[0]) => {
      renders.push(String(props.children));
      return actual.default(props);
    },
  };
});

beforeEach(() => {
  renders.length = 0;
});

/**
 * The HTML of a rendered text without the boxes that only tell the window what it may skip (the
 * runs of a long paragraph, their boxes and each block's estimated height).
 */
function shown(element: Element): string {
  const copy = element.cloneNode(true) as Element;
  for (const run of copy.querySelectorAll(".md-runs, .md-run")) run.replaceWith(...run.childNodes);
  for (const box of copy.querySelectorAll("[style]")) {
    if (/^--md-lines: \d+;?$/.test(box.getAttribute("style")!)) box.removeAttribute("style");
  }
  return copy.outerHTML;
}

/** Every text node under an element, in order, with its text. */
function textNodes(element: Element): [Node, string | null][] {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const found: [Node, string | null][] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) found.push([node, node.textContent]);
  return found;
}

/**
 * Runs the page's frames (fake timers) until no block of a text waits for one to be rendered;
 * the number of frames it took.
 */
function framesUntilRendered(container: Element): number {
  let frames = 0;
  while (container.querySelector(".md-live") && frames < 1000) {
    act(() => vi.advanceTimersToNextFrame());
    frames += 1;
  }
  return frames;
}

/** The whole text rendered at once, as the page would show it. */
const whole = (text: string) =>
  render(
    <div className="markdown">
      <ReactMarkdown {...markdownOptions}>{text}</ReactMarkdown>
    </div>,
  ).container.querySelector(".markdown")!.outerHTML;

/** The text in steps of `size` units, each step a longer copy. */
const steps = (text: string, size: number) =>
  Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(0, (i + 1) * size));

describe("cutting a growing text into blocks", () => {
  it.each([
    ["paragraphs", "One.\n\nTwo\nlines.\n\nThr", ["One.\n\n", "Two\nlines.\n\n"]],
    ["a blank line waits for the line after it", "One.\n\n", []],
    ["a fenced block keeps its blank lines", "```js\na\n\nb\n```\n\nNext\n", ["```js\na\n\nb\n```\n\n"]],
    ["a longer fence is closed only by one as long", "````\n```\n\nx\n````\n\ny\n", ["````\n```\n\nx\n````\n\n"]],
    ["backticks do not close a tilde fence", "~~~\n```\n\nz\n", []],
    ["a fence with a backtick after it is inline code", "```a`b\n\nNext\n", ["```a`b\n\n"]],
    [
      "an indented line goes on with the block above",
      "- a\n\n  more\n\n    code\n\nx\n",
      ["- a\n\n  more\n\n    code\n\n"],
    ],
  ])("%s", (_, text, blocks) => {
    const whole = liveBlocks(text);
    expect(whole.blocks).toEqual(blocks);
    expect(whole.blocks.join("") + text.slice(whole.tail)).toBe(text);
    // Read a few units at a time, the cut is the same.
    let cut = liveBlocks("");
    for (const step of steps(text, 3)) cut = liveBlocks(step, cut);
    expect(cut.blocks).toEqual(blocks);
    expect(cut.tail).toBe(whole.tail);
  });

  it("keeps finished blocks as they were while the text goes on, and cuts a rewritten text afresh", () => {
    const first = liveBlocks("A.\n\nB.\n\nC");
    const next = liveBlocks("A.\n\nB.\n\nC.\n\nD", first);
    expect(next.blocks).toEqual(["A.\n\n", "B.\n\n", "C.\n\n"]);
    expect(next.blocks[1]).toBe(first.blocks[1]);
    expect(liveBlocks("A.\n\nB.\n\nC", next)).toEqual(liveBlocks("A.\n\nB.\n\nC"));
    expect(liveBlocks("A.\n\nX\n\nY\n", next)).toEqual(liveBlocks("A.\n\nX\n\nY\n"));
    const opened = liveBlocks("x\n\n```\n\n", liveBlocks("x\n\n"));
    expect(liveBlocks("x\n\n```\n\nq\n", opened).blocks).toEqual(["x\n\n"]);
  });

  it.each([
    ["paragraphs stay apart", "A.\n\nB.\n\nC.", ["A.\n\n", "B.\n\n", "C."]],
    ["a list going on after a blank line is one block", "- a\n\n- b\n\n1) c\n\nEnd", ["- a\n\n- b\n\n1) c\n\n", "End"]],
    ["an HTML comment keeps its blank lines", "A.\n\n<!--\n\nx\n\n-->\n\nB.", ["A.\n\n", "<!--\n\nx\n\n-->\n\n", "B."]],
    ["a closed HTML block ends where it closes", "<pre>a</pre>\n\nB.", ["<pre>a</pre>\n\n", "B."]],
    ["HTML inside a code block is code", "```\n<!--\n```\n\nB.", ["```\n<!--\n```\n\n", "B."]],
    ["leading blank lines join the first block", "\n\nA.\n\nB.", ["\n\nA.\n\n", "B."]],
    ["a link defined further down keeps the text whole", "[a][r]\n\nB.\n\n[r]: /x", ["[a][r]\n\nB.\n\n[r]: /x"]],
    ["a footnote defined in a quote keeps the text whole", "A[^1]\n\nB.\n\n> [^1]: n", ["A[^1]\n\nB.\n\n> [^1]: n"]],
  ])("finished: %s", (_, text, blocks) => {
    const finished = finishedBlocks(text);
    expect(finished.map((b) => b.text)).toEqual(blocks);
    expect(finished.map((b) => b.text).join("")).toBe(text);
  });
});

describe("a reply being written", () => {
  it("renders each finished block once however long the reply grows", () => {
    const paragraphs = Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with **bold** and \`code\`.`);
    const text = paragraphs.join("\n\n") + "\n\n";
    const { container, rerender } = render(<LiveMarkdown text="" />);
    for (const step of steps(text, 7)) rerender(<LiveMarkdown text={step} />);
    for (const p of paragraphs.slice(0, -1)) {
      expect(renders.filter((r) => r === `${p}\n\n`)).toHaveLength(1);
    }
    expect(renders.length).toBeLessThan(steps(text, 7).length + paragraphs.length);
    expect(container.querySelectorAll("p strong")).toHaveLength(40);
  });

  it("shows a long growing block as written, and never hands it to the renderer", () => {
    const piece = "Words with `code` and **bold**. ";
    const long = "Intro.\n\n" + piece.repeat(Math.ceil(LIVE_MARKDOWN_UNITS / piece.length) + 1);
    const { container, rerender } = render(<LiveMarkdown text={long} />);
    rerender(<LiveMarkdown text={long + piece} />);
    const live = container.querySelector(".md-live")!;
    expect(live.textContent).toBe(long.slice(8) + piece);
    const texts = textNodes(live);
    expect(texts.length).toBeGreaterThan(1);
    expect(texts.every(([, text]) => text!.length <= TEXT_NODE_UNITS)).toBe(true);
    expect(renders.every((r) => r.length <= LIVE_MARKDOWN_UNITS)).toBe(true);
  });

  it("renders a finished reply block by block, each block once, and not again when it is shown again", () => {
    const paragraphs = Array.from(
      { length: 300 },
      (_, i) => `Paragraph ${i}: *some* words and [a link](https://example.com/${i}).`,
    );
    const text = paragraphs.join("\n\n");
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { container, unmount } = render(<Markdown text={text} />);
    // A frame's share goes to the parser, the blocks after it in the frames that follow, each
    // shown as written until then.
    expect(renders.join("").length).toBeLessThan(FRAME_PARSE_UNITS + 100);
    expect(container.querySelector(".md-live")?.textContent).toMatch(/^Paragraph \d+: \*some\*/);
    expect(framesUntilRendered(container)).toBeGreaterThan(0);
    vi.useRealTimers();
    expect(renders).toHaveLength(paragraphs.length);
    expect(renders.every((r) => r.length < 100)).toBe(true);
    expect(container.querySelectorAll("p em")).toHaveLength(300);
    unmount();
    const again = render(<Markdown text={text} />);
    again.rerender(<Markdown text={text} />);
    expect(renders).toHaveLength(paragraphs.length);
    expect(shown(again.container.querySelector(".markdown")!)).toBe(whole(text));
  });

  it("renders a reply opened finished from its end: its last screen first, then upward", () => {
    const paragraphs = Array.from({ length: 300 }, (_, i) => `Reply ${i}: _other_ words and \`code ${i}\`.`);
    const text = paragraphs.join("\n\n");
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { container } = render(<Markdown text={text} />);
    // About a screen of its last blocks goes to the parser first; the blocks above it show as
    // written until the frames after, each frame's share the blocks just above those rendered.
    const blocks = paragraphs.map((p, i) => (i < paragraphs.length - 1 ? `${p}\n\n` : p));
    const rendered = () => blocks.slice(blocks.length - renders.length);
    expect(renders.length).toBeGreaterThan(0);
    expect(renders).toEqual(rendered());
    expect(renders.join("").length).toBeLessThan(OPENED_PARSE_UNITS + 100);
    expect(container.querySelector(".markdown > p:last-child em")?.textContent).toBe("other");
    expect(container.querySelector(".md-live")?.textContent).toMatch(/^Reply 0: _other_/);
    let frames = 0;
    while (container.querySelector(".md-live") && frames < 1000) {
      act(() => vi.advanceTimersToNextFrame());
      frames += 1;
      expect(new Set(renders)).toEqual(new Set(rendered()));
    }
    vi.useRealTimers();
    expect(frames).toBeGreaterThan(1);
    expect(renders).toHaveLength(paragraphs.length);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
  });

  it.each([
    ["words in several scripts", "Grüße aus 東京 — naïve café\nzweite Zeile 🙂\n\nNoch ein Absatz ✓", []],
    ["lines that go on indented", "First line\n   goes on\n\nLast words", []],
    ["a bare web address", "See www.example.com today\n\nLast words", ["See www.example.com today\n\n"]],
    ["an e-mail address", "Write to a@example.com\n\nLast words", ["Write to a@example.com\n\n"]],
    ["inline code", "Some `code` here\n\nLast words", ["Some `code` here\n\n"]],
    ["a heading and a list", "# Opened title\n\n- one\n- two\n\nLast words", ["# Opened title\n\n- one\n- two\n\n"]],
  ])(
    "shows the words alone of a reply opened finished without the parser, as it renders them: %s",
    (_, text, parsed) => {
      vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
      const { container } = render(<Markdown text={text} />);
      framesUntilRendered(container);
      vi.useRealTimers();
      expect(renders).toEqual(parsed);
      expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
    },
  );

  it("writes and finishes the words alone of a reply without the parser, as the whole text renders", () => {
    const text = "First words\n\nGrüße aus 東京 🙂\n  goes on\n\nSome **bold** here\n\nLast words";
    const { container, rerender } = render(<Markdown text="Fir" live />);
    expect(container.querySelector(".markdown > p")?.textContent).toBe("Fir");
    for (const step of steps(text, 5)) rerender(<Markdown text={step} live />);
    rerender(<Markdown text={text} />);
    // Only the block with Markdown in it, as it grew and once finished.
    expect(renders.length).toBeGreaterThan(0);
    expect(renders.every((r) => r.startsWith("Some *"))).toBe(true);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
  });

  it("does not render again, once the reply is finished, the blocks it rendered while written", () => {
    const paragraphs = Array.from({ length: 30 }, (_, i) => `Written ${i} with **bold**.`);
    const text = paragraphs.join("\n\n");
    const message = (content: string, status: "streaming" | "complete") => messageRecord("b", { content, status });
    const props = { stage: undefined, queued: false, unread: false };
    const { rerender } = render(<ChatMessage message={message("", "streaming")} {...props} />);
    vi.useFakeTimers();
    for (const step of steps(text, 40)) {
      act(() => vi.advanceTimersByTime(1000));
      rerender(<ChatMessage message={message(step, "streaming")} {...props} />);
    }
    vi.useRealTimers();
    const before = renders.length;
    rerender(<ChatMessage message={message(text, "complete")} {...props} />);
    // Only the block that was still growing when the text stopped coming.
    expect(renders.length - before).toBeLessThanOrEqual(1);
    for (const p of paragraphs) expect(renders.filter((r) => r === `${p}\n\n`).length).toBeLessThanOrEqual(1);
  });

  it("keeps, once a long reply of words alone is finished, the paragraph and text it showed", () => {
    const words = (n: number) => Array.from({ length: n }, (_, i) => (i % 97 === 0 ? " 🙂" : " tok")).join("");
    const message = (content: string, status: "streaming" | "complete") => messageRecord("w", { content, status });
    const props = { stage: undefined, queued: false, unread: false };
    const { container, rerender } = render(<ChatMessage message={message(words(10), "streaming")} {...props} />);
    // The text nodes of the paragraph, each with its text: the window lays out again only what
    // was added after them when none of them changed.
    const nodes = () => textNodes(container.querySelector(".markdown > p")!);
    vi.useFakeTimers();
    act(() => vi.advanceTimersByTime(1000));
    rerender(<ChatMessage message={message(words(3000), "streaming")} {...props} />);
    const paragraph = container.querySelector(".markdown > p")!;
    const early = nodes();
    act(() => vi.advanceTimersByTime(1000));
    rerender(<ChatMessage message={message(words(20000), "streaming")} {...props} />);
    vi.useRealTimers();
    const late = nodes();
    expect(late.slice(0, early.length)).toEqual(early);
    // Its runs in boxes of runs: the first box kept the runs it had, a second one came after it.
    expect(paragraph.querySelectorAll(":scope > .md-runs")).toHaveLength(2);
    expect(container.querySelector(".md-live")).toBeNull();
    expect(paragraph.textContent).toBe(words(20000).trimStart());
    rerender(<ChatMessage message={message(words(21000), "complete")} {...props} />);
    expect(container.querySelector(".markdown > p")).toBe(paragraph);
    expect(nodes().slice(0, late.length)).toEqual(late);
    // Neither the live nor the finished paragraph went through the parser.
    expect(renders.every((r) => r.length <= LIVE_MARKDOWN_UNITS)).toBe(true);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(words(21000)));
  });

  it("cuts a growing text after the pieces it had where it went on next to a blank, afresh elsewhere", () => {
    const text = "word ".repeat(1000);
    // Each: the text cut before, the text now, whether the pieces of the cut before are kept.
    const cases: [string, string, string, boolean][] = [
      ["goes on after a blank", text.slice(0, 3000), text.slice(0, 3000) + "more words ".repeat(500), true],
      ["goes on with a blank", text.slice(0, 2999), text.slice(0, 2999) + " and more", true],
      ["goes on after a line break", "line\n".repeat(600), "line\n".repeat(600) + "next", true],
      ["the same text", text.slice(0, 3001), text.slice(0, 3001), true],
      ["goes on inside a word", text.slice(0, 3001), text.slice(0, 3001) + "x".repeat(5000), false],
      ["rewritten", text.slice(0, 3000), "other " + text, false],
    ];
    for (const [what, before, next, kept] of cases) {
      const cut = grownPieces(before);
      const grown = grownPieces(next, cut);
      expect(grown.pieces.join(""), what).toBe(next);
      expect(
        grown.pieces.every((p) => p.length <= TEXT_NODE_UNITS),
        what,
      ).toBe(true);
      expect(
        cut.pieces.every((p, i) => grown.pieces[i] === p),
        what,
      ).toBe(kept);
    }
    // A pair of surrogates is never cut.
    const emoji = grownPieces("🙂".repeat(3000), grownPieces("a 🙂".repeat(10).slice(0, -1)));
    expect(emoji.pieces.every((p) => !/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/.test(p))).toBe(true);
  });

  it("renders a block past the plain-text size as Markdown without literal autolinks", () => {
    const piece = "Words with **bold**, [a link](https://example.com/a), <https://example.org> and www.example.net. ";
    const long = piece.repeat(Math.ceil((LIVE_MARKDOWN_UNITS + 1) / piece.length));
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { container } = render(<Markdown text={"Short www.example.net.\n\n" + long} />);
    framesUntilRendered(container);
    vi.useRealTimers();
    const [short, para] = container.querySelectorAll("p");
    expect(short.querySelector("a")?.getAttribute("href")).toBe("http://www.example.net");
    expect(para.querySelectorAll("strong")).toHaveLength(long.split("**bold**").length - 1);
    expect([...new Set([...para.querySelectorAll("a")].map((a) => a.getAttribute("href")))]).toEqual([
      "https://example.com/a",
      "https://example.org",
    ]);
  });

  const piece = "Some streamed words with `code` and **bold**. ";
  const texts: [string, string][] = [
    ["a list that goes on after a blank line", "- one\n\n- two\n\nAfter.\n"],
    ["a link defined further down", "See [the guide][g].\n\nMore.\n\n[g]: https://example.com/guide\n"],
    ["a footnote", "A claim.[^1]\n\nMore text.\n\n[^1]: The source.\n"],
    ["code with blank lines and a table", "```\na\n\n\nb\n```\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\nEnd"],
    ["one paragraph past the plain-text size", piece.repeat(Math.ceil((LIVE_MARKDOWN_UNITS * 2) / piece.length))],
    ["words alone past the plain-text size", " tok the 🙂\n  tok".repeat(Math.ceil((LIVE_MARKDOWN_UNITS * 2) / 16))],
    ["an HTML comment over blank lines", "Before.\n\n<!--\n\nhidden\n\n-->\n\nAfter <b>x</b>.\n"],
    ["a pre block over blank lines", "<pre>\na\n\nb\n</pre>\n\nText\n"],
    ["a loose ordered list with a nested one", "1. one\n\n2. two\n   - a\n\n   - b\n\n3. three\n\nDone."],
    ["leading blank lines and an indented first line", "\n\n  Indented *start*.\n\nNext.\n"],
    ["a definition inside a list", "- [x]: https://example.com/x\n\nSee [x].\n"],
    [
      "headings, rules, quotes and bare addresses",
      "# Title\n\nSee www.example.com and https://example.org/a.\n\n---\n\nMail me@example.com\n\n> quoted\n\n> again\n\n- [ ] task\n- [x] done\n\n~~gone~~\n",
    ],
  ];

  it.each(texts)("renders %s, finished, exactly as the whole text rendered at once", (_, text) => {
    const { container } = render(<Markdown text={text} />);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
  });

  it.each(texts)("shows %s, once written, exactly as the whole text rendered at once", (_, text) => {
    const message = (content: string, status: "streaming" | "complete") => messageRecord("a", { content, status });
    const props = { stage: undefined, queued: false, unread: false };
    const { container, rerender } = render(<ChatMessage message={message("", "streaming")} {...props} />);
    vi.useFakeTimers();
    for (const step of steps(text, Math.ceil(text.length / 9))) {
      act(() => vi.advanceTimersByTime(1000));
      rerender(<ChatMessage message={message(step, "streaming")} {...props} />);
      if (step.trim() !== "") expect(container.querySelector(".markdown")?.textContent).not.toBe("");
    }
    vi.useRealTimers();
    rerender(<ChatMessage message={message(text, "complete")} {...props} />);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
  });
});

describe("a long block of words alone", () => {
  /** `line` repeated on lines of its own past the plain-text size, between `before` and `after`. */
  const long = (before: string, line: string, after: string) =>
    before + Array.from({ length: Math.ceil((LIVE_MARKDOWN_UNITS + 1) / line.length) }, () => line).join("\n") + after;
  const words =
    "Words 🙂 and more, (with) punctuation: 50% off? Yes! \"Quoted\" 'single' #hash a=b c-d e+f {x} ^ $ / — “fin”.";

  // Each is shown without the parser and exactly as the whole text rendered at once.
  it.each([
    ["one line", "", words, "", words],
    ["lines, blank lines around and blanks that start lines", "\n\n", `  ${words}`, "   \n\n", words],
    ["lines that start past ASCII", "", "Über “quotes” ✓ and 日本語 text", "\n", "Über “quotes” ✓ and 日本語 text"],
  ])("%s", (_, before, line, after, first) => {
    const text = long(before, line, after);
    const paragraph = plainParagraph(text);
    expect(paragraph?.startsWith(first.trimStart())).toBe(true);
    expect(paragraph).toBe(
      text
        .trim()
        .split("\n")
        .map((l) => l.trim())
        .join("\n"),
    );
    const { container } = render(<Markdown text={text} />);
    expect(renders).toHaveLength(0);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
  });

  // Each reads as more than one paragraph of its words, so it goes to the parser.
  it.each([
    ["indented code", "    ", words, ""],
    ["a list", "- ", words, ""],
    ["an ordered list", "1. ", words, ""],
    ["a heading", "# ", words, ""],
    ["a quote", "> ", words, ""],
    ["a setext heading", "", words, "\n==="],
    ["a rule under it", "", words, "\n---"],
    ["a hard break", "", `${words}  `, ""],
    ["two paragraphs", "", words, "\n\nMore words."],
    ["a blank-only line between", "", words, "\n   \nMore words."],
    ["an entity", "", `${words} &amp;`, ""],
    ["emphasis", "", `${words} *em*`, ""],
    ["code", "", `${words} \`x\``, ""],
    ["a link", "", `${words} [a](b)`, ""],
    ["HTML", "", `${words} <b>x</b>`, ""],
    ["a table cell", "", `${words} | x`, ""],
    ["an escape", "", `${words} \\*`, ""],
    ["a tab", "", `${words}\tx`, ""],
    ["a carriage return", "", `${words}\r`, ""],
    ["a NUL", "", `${words}\u0000`, ""],
    ["a byte-order mark", "\uFEFF", words, ""],
    ["a line starting with a digit", "", words, "\n2) two"],
  ])("not: %s", (_, before, line, after) => {
    const text = long(before, line, after);
    expect(plainParagraph(text)).toBeUndefined();
    const { container } = render(<Markdown text={text} />);
    expect(shown(container.querySelector(".markdown")!)).toBe(whole(text));
  });

  // Read where it grew, each gives the paragraph of the whole block read at once.
  it.each([
    ["words after a word", words, " and more words 🙂"],
    ["a word going on", words, "ly"],
    ["blanks alone", words, "   "],
    ["words, then blanks", words, " more  "],
    ["after a blank", `${words} `, "more"],
    ["after a line break", `${words}\n`, "more"],
    ["a line break", words, "\nmore"],
    ["a list item on a line of its own", words, "\n- item"],
    ["a code fence on a line of its own", words, "\n```\ncode"],
    ["a blank line and more", words, "\n\nMore words."],
    ["emphasis", words, " *em*"],
    ["a tab", words, "\tx"],
    ["a byte-order mark", words, "\uFEFF"],
    ["the low half of a surrogate pair cut after its high half", `${words} \uD83D`, "\uDE42 more"],
    ["more words after words that were not alone", `${words} *em*`, " more"],
    ["words on several lines", `${words}\n  ${words}`, " more"],
  ])("grown: %s", (_, before, added) => {
    const block = long("", before, "");
    const grown = grownParagraph(block + added, grownParagraph(block));
    expect(grown).toEqual({ block: block + added, paragraph: plainParagraph(block + added) });
  });

  it("reads a block that does not go on from the one before afresh", () => {
    const block = long("", words, "");
    expect(grownParagraph(`x${block}`, grownParagraph(block)).paragraph).toBe(plainParagraph(`x${block}`));
    expect(grownParagraph("# Title", grownParagraph(block)).paragraph).toBeUndefined();
    expect(grownParagraph("", grownParagraph(block)).paragraph).toBeUndefined();
  });
});

describe("a reply's reasoning", () => {
  it("is shown in short text nodes, the same text", () => {
    const reasoning = "thinking 🙂 about it ".repeat(600);
    const { container } = render(
      <ChatMessage
        message={messageRecord("a", { content: "Done.", reasoning, status: "complete" })}
        stage={undefined}
        queued={false}
        unread={false}
      />,
    );
    const thought = container.querySelector(".chat-reasoning-text")!;
    const texts = textNodes(thought);
    expect(texts.length).toBeGreaterThan(reasoning.length / TEXT_NODE_UNITS);
    expect(texts.every(([, text]) => text!.length <= TEXT_NODE_UNITS)).toBe(true);
    expect(thought.textContent).toBe(reasoning);
  });

  it("follows the text's throttle while it grows, and keeps the text nodes it shows", () => {
    vi.useFakeTimers();
    try {
      const message = (reasoning: string) => messageRecord("r", { content: "", reasoning, status: "streaming" });
      const props = { stage: undefined, queued: false, unread: false };
      const { container, rerender } = render(<ChatMessage message={message("hmm ".repeat(1500))} {...props} />);
      const thought = () => container.querySelector(".chat-reasoning-text")!;
      const before = textNodes(thought());
      rerender(<ChatMessage message={message("hmm ".repeat(3000))} {...props} />);
      expect(thought().textContent).toBe("hmm ".repeat(1500));
      act(() => vi.advanceTimersByTime(throttleMs(3000 * 4)));
      expect(textNodes(thought()).slice(0, before.length)).toEqual(before);
      expect(thought().textContent).toBe("hmm ".repeat(3000));
    } finally {
      vi.useRealTimers();
    }
  });
});
