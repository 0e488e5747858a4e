import { describe, expect, it } from "vitest";
import { mapLines, needsRestoring, restoreLineEndings, splitLines } from "./lineEndings";

// What the editor holds after opening a file: one kind of ending throughout.
const asEditor = (text: string, eol = "\n") => text.replace(/\r\n|\r|\n/g, eol);

describe("restoring line endings", () => {
  const disk = "one\r\ntwo\nthree\r\n";

  it("keeps each line's ending when a line is edited in place, and gives inserted lines the editor's", () => {
    expect(restoreLineEndings(disk, "one\ntwo!\nthree\n")).toBe("one\r\ntwo!\nthree\r\n");
    expect(restoreLineEndings(disk, "one\ntwo\nnew\nthree\n")).toBe("one\r\ntwo\nnew\nthree\r\n");
    expect(restoreLineEndings(disk, asEditor(disk, "\r\n").replace("two", "2"))).toBe("one\r\n2\nthree\r\n");
  });

  it("leaves a typed-then-deleted edit clean, and files with one kind of ending alone", () => {
    expect(restoreLineEndings(disk, asEditor(disk))).toBe(disk);
    const crlf = "a\r\nb\r\n";
    expect(restoreLineEndings(crlf, "a\r\nb!\r\n")).toBe("a\r\nb!\r\n");
    expect(needsRestoring(crlf)).toBe(false);
    expect(needsRestoring("a\nb")).toBe(false);
  });

  it("restores a file that ends its lines with CR alone", () => {
    const mac = "a\rb\rc";
    expect(needsRestoring(mac)).toBe(true);
    expect(restoreLineEndings(mac, asEditor(mac))).toBe(mac);
    expect(restoreLineEndings(mac, "a\nB\nc")).toBe("a\rB\rc");
  });

  it("keeps a last line without an ending without one", () => {
    expect(splitLines("a\r\nb")).toEqual([
      { text: "a", ending: "\r\n" },
      { text: "b", ending: "" },
    ]);
    expect(restoreLineEndings("a\r\nb\nc", "a\nb\nc\n")).toBe("a\r\nb\nc\n");
  });

  it("matches a middle of 2000 × 2000 lines, but not of 2001 × 2000", () => {
    // The middle lines move by one: only the longest-common-subsequence step pairs them.
    const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `line ${i + from}`);
    const old = ["top", ...lines(2000), "bottom"];
    const next = ["top", ...lines(1999, 1), "added", "bottom"];
    const map = mapLines(old, next);
    expect(map[1]).toBe(2);
    expect(map[1999]).toBe(2000);
    const longer = ["top", ...lines(2001), "bottom"];
    const unmapped = mapLines(longer, next);
    expect(unmapped.slice(1, 2001).every((i) => i === -1)).toBe(true);
  });

  it("pairs equal runs of changed lines between mapped ones", () => {
    expect(mapLines(["a", "x", "y", "b"], ["a", "X", "Y", "b"])).toEqual([0, 1, 2, 3]);
    expect(mapLines(["a", "x", "b"], ["a", "X", "Y", "b"])).toEqual([0, -1, -1, 2]);
  });
});
