// @vitest-environment jsdom
// A reply that is still being written renders only its growing block again; once written it shows
// exactly as the whole text rendered at once.
import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ChatMessage } from "../pages/chat/ChatMessage";
import { messageRecord } from "../test/records";
import { liveBlocks } from "./liveBlocks";
import { LIVE_MARKDOWN_UNITS, LiveMarkdown, Markdown } from "./Markdown";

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
    expect(container.querySelector(".md-live")?.textContent).toBe(long.slice(8) + piece);
    expect(renders.every((r) => r.length <= LIVE_MARKDOWN_UNITS)).toBe(true);
  });

  const piece = "Some streamed words with `code` and **bold**. ";
  it.each([
    ["a list that goes on after a blank line", "- one\n\n- two\n\nAfter.\n"],
    ["a link defined further down", "See [the guide][g].\n\nMore.\n\n[g]: https://example.com/guide\n"],
    ["a footnote", "A claim.[^1]\n\nMore text.\n\n[^1]: The source.\n"],
    ["code with blank lines and a table", "```\na\n\n\nb\n```\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\nEnd"],
    ["one paragraph past the plain-text size", piece.repeat(Math.ceil((LIVE_MARKDOWN_UNITS * 2) / piece.length))],
  ])("shows %s, once written, exactly as the whole text rendered at once", (_, text) => {
    const message = (content: string, status: "streaming" | "complete") => messageRecord("a", { content, status });
    const props = { stage: undefined, queued: false, unread: false };
    const { container, rerender } = render(<ChatMessage message={message("", "streaming")} {...props} />);
    vi.useFakeTimers();
    for (const step of steps(text, Math.ceil(text.length / 9))) {
      act(() => vi.advanceTimersByTime(1000));
      rerender(<ChatMessage message={message(step, "streaming")} {...props} />);
      expect(container.querySelector(".markdown")?.textContent).not.toBe("");
    }
    vi.useRealTimers();
    rerender(<ChatMessage message={message(text, "complete")} {...props} />);
    const whole = render(<Markdown text={text} />).container;
    expect(container.querySelector(".markdown")?.outerHTML).toBe(whole.querySelector(".markdown")?.outerHTML);
  });
});
