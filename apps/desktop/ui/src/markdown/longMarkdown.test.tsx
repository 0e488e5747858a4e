// @vitest-environment jsdom
// A block past the live bound is parsed by a worker where the page has one: the text shows as
// written until the tree comes back, then exactly as the whole text rendered at once, and a block
// parsed once is not sent again.
import { act, render } from "@testing-library/react";
import { fromMarkdown } from "mdast-util-from-markdown";
import ReactMarkdown from "react-markdown";
import { expect, it, vi } from "vitest";
import { longBlockSyntax } from "./longBlocks";

const posted: string[] = [];
// The worker's work in this thread, its answer copied as a message would be.
class FakeWorker {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  postMessage({ id, text }: { id: number; text: string }) {
    posted.push(text);
    const tree = fromMarkdown(text, longBlockSyntax());
    setTimeout(() => this.onmessage?.({ data: structuredClone({ id, tree }) }), 0);
  }
}
vi.stubGlobal("Worker", FakeWorker);
const { LIVE_MARKDOWN_UNITS, Markdown, markdownOptions } = await import("./Markdown");

it("shows a long block as written until the worker's tree comes, then as the whole text renders", async () => {
  const piece = "Words with `code`, **bold** and [a link](https://example.com/a). ";
  const long = piece.repeat(Math.ceil((LIVE_MARKDOWN_UNITS + 1) / piece.length));
  const text = "Intro *a*.\n\n" + long + "\n\n| a | b |\n| - | - |\n| 1 | 2 |\n";
  const { container, unmount } = render(<Markdown text={text} />);
  expect(container.querySelector(".md-live")?.textContent).toBe(long + "\n\n");
  expect(container.querySelector("em")).not.toBeNull();
  await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  expect(container.querySelector(".md-live")).toBeNull();
  const whole = render(
    <div className="markdown">
      <ReactMarkdown {...markdownOptions}>{text}</ReactMarkdown>
    </div>,
  ).container.querySelector(".markdown")!.outerHTML;
  expect(container.querySelector(".markdown")!.outerHTML).toBe(whole);
  expect(posted).toEqual([long + "\n\n"]);
  unmount();
  const again = render(<Markdown text={text} />);
  expect(again.container.querySelector(".markdown")!.outerHTML).toBe(whole);
  expect(posted).toHaveLength(1);
});
