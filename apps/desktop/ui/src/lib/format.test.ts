import { describe, expect, it } from "vitest";
import { formatCount, relativeTime, shownText, timeUntil } from "./format";

const now = Date.parse("2024-06-15T12:00:00.000Z");
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
const words = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1K"],
    [1500, "2K"],
    [32768, "33K"],
    [1_000_000, "1M"],
    [1_250_000, "1.3M"],
    [2_000_000, "2M"],
  ])("%d gives %s", (value, text) => {
    expect(formatCount(value)).toBe(text);
  });
});

describe("relative times", () => {
  it.each<[number, string]>([
    [0, "just now"],
    [59, "just now"],
    [-30, "just now"],
    [90, words.format(-1, "minute")],
    [150, words.format(-2, "minute")],
    [60, words.format(-1, "minute")],
    [3600 * 5, words.format(-5, "hour")],
    [86_400, words.format(-1, "day")],
    [86_400 * 8, words.format(-1, "week")],
    [86_400 * 40, words.format(-1, "month")],
    [86_400 * 400, words.format(-1, "year")],
    [-86_400, words.format(1, "day")],
  ])("%d seconds ago reads %j", (seconds, text) => {
    expect(relativeTime(ago(seconds), now)).toBe(text);
  });

  it.each<[number, string]>([
    [0, words.format(0, "second")],
    [-10, words.format(0, "second")],
    [42.7, words.format(42, "second")],
    [125, words.format(2, "minute")],
  ])("a moment %d seconds ahead is %j away", (seconds, text) => {
    expect(timeUntil(now + seconds * 1000, now)).toBe(text);
  });
});

describe("shownText", () => {
  it.each([
    ["plain", "Fix the login", "Fix the login"],
    ["ESC and BEL", "octo\u001b[31m\u0007cat", "octo\\u001b[31m\\u0007cat"],
    ["a line break and a tab", "a\nb\tc", "a\\u000ab\\u0009c"],
    ["DEL and C1", "x\u007fy\u009bz", "x\\u007fy\\u009bz"],
    ["a right-to-left override", "Fix \u202egnp.exe", "Fix \\u202egnp.exe"],
    ["isolates and marks", "\u2066a\u2069\u200e\u200f\u061c\u202a", "\\u2066a\\u2069\\u200e\\u200f\\u061c\\u202a"],
    ["other Unicode stays", "Ünïcödé 修正 \u00a0", "Ünïcödé 修正 \u00a0"],
  ])("%s", (_name, text, shown) => {
    expect(shownText(text)).toBe(shown);
  });
});
