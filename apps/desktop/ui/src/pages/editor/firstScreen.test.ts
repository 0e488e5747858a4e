import { describe, expect, it } from "vitest";
import { centredScrollTop, isEditingKey, lineCount, linesFrom } from "./FirstScreen";

describe("the first screen's lines", () => {
  it.each([
    ["a\nb\nc", 1, 2, ["a", "b"]],
    ["a\r\nb\rc\nd", 2, 5, ["b", "c", "d"]],
    ["a\n", 1, 5, ["a", ""]],
    ["", 1, 3, [""]],
    ["a\nb", 4, 3, []],
    ["a\r\n\r\nb", 2, 1, [""]],
  ])("%j from line %i, %i of them", (text, from, count, lines) => {
    expect(linesFrom(text, from, count)).toEqual(lines);
    // As many lines as the editor counts, with every kind of ending.
    expect(linesFrom(text, 1, 100)).toHaveLength(lineCount(text));
  });

  it("centres a line as the editor does, within the text's own height", () => {
    expect(centredScrollTop(1, 1000, 18, 180)).toBe(0);
    expect(centredScrollTop(100, 1000, 18, 180)).toBe(99 * 18 + 9 - 90);
    expect(centredScrollTop(1000, 1000, 18, 180)).toBe(1000 * 18 - 180);
    expect(centredScrollTop(5, 3, 18, 180)).toBe(0);
  });

  it("refuses the keys that would edit, and lets shortcuts through", () => {
    const key = (key: string, more = {}) =>
      isEditingKey({ key, ctrlKey: false, metaKey: false, altKey: false, ...more });
    expect(["a", " ", "Enter", "Backspace", "Delete", "Tab"].map((k) => key(k))).toEqual(Array(6).fill(true));
    expect([key("s", { ctrlKey: true }), key("ArrowDown"), key("Escape"), key("b", { metaKey: true })]).toEqual(
      Array(4).fill(false),
    );
  });
});
