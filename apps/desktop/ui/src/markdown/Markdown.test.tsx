// @vitest-environment jsdom
import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  estimateLines,
  estimatePiecesLines,
  FileLinkContext,
  Markdown,
  RUN_UNITS,
  RUNS_PER_BOX,
  runsOf,
  TEXT_NODE_UNITS,
  textOf,
  textPieces,
} from "./Markdown";

describe("Markdown", () => {
  it("never renders an image, shows its alt text, and shows raw HTML as no element", () => {
    const { container } = render(
      <Markdown text={'![a cat](http://example.com/cat.png) ![](x.png) <img src="y.png"> <b>bold</b>'} />,
    );
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    const images = container.querySelectorAll(".md-image");
    expect([...images].map((i) => i.textContent)).toEqual(["a cat", "Image"]);
    expect(images[0].getAttribute("title")).toBe("http://example.com/cat.png");
  });

  it("hands file links to the handler and follows none of them itself", () => {
    const onFile = vi.fn();
    const { container } = render(
      <FileLinkContext.Provider value={onFile}>
        <Markdown text="See [there](src/app.rs:42) and [bad](../x) and main.rs:12" />
      </FileLinkContext.Provider>,
    );
    const links = container.querySelectorAll("a");
    fireEvent.click(links[0]);
    fireEvent.click(links[1]);
    expect(onFile.mock.calls).toEqual([[{ path: "src/app.rs", line: 42 }]]);
    expect(links[0].getAttribute("title")).toBe("src/app.rs:42");
  });

  it("puts code blocks in a box with a copy button and tables in a scroller", () => {
    const { container } = render(
      <Markdown text={"```js\nconst a = 1;\n```\n\n| a | b |\n| - | - |\n| 1 | 2 |\n\n- [x] done"} />,
    );
    expect(container.querySelector(".md-code .copy-button")).not.toBeNull();
    expect(container.querySelector(".md-table table")).not.toBeNull();
    expect(container.querySelector("input[type=checkbox]")).not.toBeNull();
    expect(textOf(["a", 1, [<b key="b">c</b>], null])).toBe("a1c");
  });

  it.each([
    ["words", "word ".repeat(2000)],
    ["lines", "a line\n".repeat(1500)],
    ["no blank, with emoji across every cut", "x🙂".repeat(3000)],
    ["short", "a few words"],
  ])("keeps text nodes short and the text whole: %s", (_, text) => {
    const pieces = textPieces(text);
    expect(pieces.join("")).toBe(text);
    for (const piece of pieces) {
      expect(piece.length).toBeLessThanOrEqual(TEXT_NODE_UNITS);
      expect(piece).not.toMatch(/^[\uDC00-\uDFFF]/);
      if (text.includes(" ") && piece !== pieces.at(-1)) expect(piece.endsWith(" ")).toBe(true);
    }
  });

  it.each([
    ["a paragraph", "Start **bold**. " + "plain words 🙂 ".repeat(250)],
    ["a paragraph past the plain-text size", "Start **bold**. " + "plain words 🙂 ".repeat(700)],
  ])("shows %s in short text nodes, the same text", (_, text) => {
    const { container } = render(<Markdown text={text} />);
    const p = container.querySelector("p")!;
    const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    const texts: Node[] = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
    expect(texts.length).toBeGreaterThan(text.length / TEXT_NODE_UNITS);
    expect(texts.every((n) => n.textContent!.length <= TEXT_NODE_UNITS)).toBe(true);
    expect(p.textContent).toBe(text.replace(/\*/g, "").trim());
  });
});

describe("boxes the window may skip", () => {
  const R = RUN_UNITS;
  it.each([
    ["nothing", [], []],
    ["one short item", [10], [[0, 1]]],
    ["items that fit one run", [R / 2, R / 2], [[0, 2]]],
    [
      "one past a run",
      [R / 2, R / 2, 1],
      [
        [0, 2],
        [2, 3],
      ],
    ],
    [
      "an item longer than a run alone",
      [R * 2, 1, R],
      [
        [0, 1],
        [1, 2],
        [2, 3],
      ],
    ],
    [
      "pieces of text nodes",
      Array(9).fill(TEXT_NODE_UNITS),
      [
        [0, 4],
        [4, 8],
        [8, 9],
      ],
    ],
  ])("cuts runs: %s", (_, lengths: number[], runs) => {
    expect(runsOf(lengths)).toEqual(runs);
  });

  it("keeps every run but the last as items are added", () => {
    const lengths = Array.from({ length: 40 }, (_, i) => 500 + ((i * 733) % 3000));
    for (let n = 1; n < lengths.length; n += 1) {
      const before = runsOf(lengths.slice(0, n));
      expect(runsOf(lengths.slice(0, n + 1)).slice(0, before.length - 1)).toEqual(before.slice(0, -1));
    }
  });

  it.each([
    ["an empty text", "", 80, 1],
    ["a short line", "a few words", 80, 1],
    ["a line that wraps", "x".repeat(200), 80, 3],
    ["lines, an empty one a line too", "one\n\ntwo", 80, 3],
    ["a narrow column", "x".repeat(200), 20, 10],
    ["a column of less than one", "xyz", 0, 3],
  ])("estimates the lines of %s", (_, text, column, lines) => {
    expect(estimateLines(text, column)).toBe(lines);
  });

  // Counted piece by piece, the lines are those of the pieces joined.
  it.each([
    ["no pieces", []],
    ["an empty piece", [""]],
    ["a line across pieces", ["x".repeat(50), "y".repeat(50)]],
    ["a line break ending a piece", ["x".repeat(90) + "\n", "y".repeat(10)]],
    ["a line break starting a piece", ["x".repeat(90), "\ny"]],
    ["empty lines across pieces", ["a\n", "\n", "\nb"]],
    ["several breaks in one piece", ["a\n" + "z".repeat(170) + "\n\nc", "d".repeat(79)]],
  ])("counts the lines of %s as those of their text", (_, pieces) => {
    for (const column of [0, 1, 80]) {
      expect(estimatePiecesLines(pieces, column)).toBe(estimateLines(pieces.join(""), column));
    }
  });

  it("gives each block an estimate and a long paragraph runs of bounded length, the text whole", () => {
    const long = "Some **bold** words. " + "plain words 🙂 ".repeat(6000);
    const text = `# Title\n\n${long}\n\n\`\`\`\nconst a = 1;\n\`\`\`\n\n- a\n- b`;
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { container } = render(<Markdown text={text} />);
    // The blocks past the first frame's parse come in the next.
    act(() => vi.advanceTimersToNextFrame());
    vi.useRealTimers();
    const blocks = [...container.querySelector(".markdown")!.children];
    expect(blocks.map((b) => b.tagName)).toEqual(["H1", "P", "DIV", "UL"]);
    for (const block of blocks)
      expect(Number((block as HTMLElement).style.getPropertyValue("--md-lines"))).toBeGreaterThan(0);
    // Runs in boxes of runs, each with its estimate: the paragraph holds only boxes, and boxes
    // only runs.
    const boxes = [...blocks[1].children] as HTMLElement[];
    expect(boxes.every((box) => box.classList.contains("md-runs"))).toBe(true);
    expect(boxes.every((box) => Number(box.style.getPropertyValue("--md-lines")) > 0)).toBe(true);
    const runs = boxes.flatMap((box) => [...box.children]) as HTMLElement[];
    expect(runs.every((run) => run.classList.contains("md-run"))).toBe(true);
    expect(boxes.length).toBe(Math.ceil(runs.length / RUNS_PER_BOX));
    expect(runs.length).toBeGreaterThanOrEqual(Math.ceil(long.length / RUN_UNITS));
    expect(runs.every((run) => run.textContent!.length <= RUN_UNITS)).toBe(true);
    expect(runs.every((run) => Number(run.style.getPropertyValue("--md-lines")) > 0)).toBe(true);
    expect(blocks[1].textContent).toBe(long.replace(/\*/g, "").trim());
    expect(blocks[1].querySelector("strong")?.textContent).toBe("bold");
  });
});
