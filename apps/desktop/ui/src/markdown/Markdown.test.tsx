// @vitest-environment jsdom
import { fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { FileLinkContext, Markdown, textOf } from "./Markdown";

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
});
