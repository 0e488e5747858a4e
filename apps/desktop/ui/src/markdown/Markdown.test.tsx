// @vitest-environment jsdom
import { fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FileLinkContext, Markdown, TEXT_NODE_UNITS, textOf, textPieces } from "./Markdown";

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
    const texts = [...p.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE);
    expect(texts.length).toBeGreaterThan(text.length / TEXT_NODE_UNITS);
    expect(texts.every((n) => n.textContent!.length <= TEXT_NODE_UNITS)).toBe(true);
    expect(p.textContent).toBe(text.replace(/\*/g, "").trim());
  });
});
