import { describe, expect, it } from "vitest";
import { botFeatures, contextLabel, elapsedClock, fnv1a, sizeTier } from "./teamDisplay";

describe("team display pieces", () => {
  it("hashes with FNV-1a over UTF-16 units and draws the robot from its bits", () => {
    expect(fnv1a("abc")).toBe(440920331);
    expect(fnv1a("")).toBe(2166136261);
    expect(botFeatures(440920331)).toEqual({
      hue: 251,
      radius: 16,
      eyes: 1,
      mouth: 0,
      antenna: 1,
      accessory: 0,
      idle: "bob",
      pace: "1.16",
      delayMs: -1331,
    });
    expect(fnv1a("p/qwen")).toBe(fnv1a("p/qwen"));
  });

  it.each([
    [null, "small"],
    [8192, "small"],
    [8193, "medium"],
    [32768, "medium"],
    [131072, "large"],
    [131073, "xl"],
  ])("a window of %s tokens is %s", (tokens, tier) => {
    expect(sizeTier(tokens)).toBe(tier);
  });

  it.each([
    [999, "999 tokens of context"],
    [1000, "1K context"],
    [131072, "131K context"],
    [1_000_000, "1M context"],
  ])("contextLabel(%d)", (tokens, label) => {
    expect(contextLabel(tokens)).toBe(label);
  });

  it.each([
    [59, "0:59"],
    [3599, "59:59"],
    [3725, "1:02:05"],
    [-5, "0:00"],
  ])("elapsedClock after %d s", (seconds, clock) => {
    expect(elapsedClock(1_000_000, 1_000_000 + seconds * 1000)).toBe(clock);
  });

  it("is empty without a start", () => {
    expect(elapsedClock(null, 5)).toBe("");
  });
});
