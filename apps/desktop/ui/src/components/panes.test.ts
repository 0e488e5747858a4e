import { describe, expect, it } from "vitest";
import { clampPaneWidth, fitPaneWidth, initialPaneWidth } from "./panes";
import { placeMenu } from "./menuPlacement";

describe("pane widths", () => {
  it.each([
    [null, 208],
    ["", 208],
    ["abc", 208],
    ["0", 208],
    ["-5", 208],
    ["Infinity", 208],
    ["1000", 360],
    ["100", 160],
    ["250.5", 250.5],
  ])("a stored %j starts the sidebar at %d", (stored, width) => {
    expect(initialPaneWidth(stored, 208, 160, 360)).toBe(width);
  });

  it("holds a keyboard step into the range", () => {
    expect(clampPaneWidth(350 + 16, 160, 360)).toBe(360);
  });

  it.each([
    [1000, 260, 160, 400, 260],
    [600, 260, 160, 400, 200],
    [500, 260, 160, 400, null],
  ])("in %d px a pane of %d fits as %j", (container, wanted, paneMin, mainMin, fit) => {
    expect(fitPaneWidth(container, wanted, paneMin, mainMin)).toBe(fit);
  });
});

describe("context menu placement", () => {
  it.each([
    ["inside the window", 100, 100, false, { left: 100, top: 100 }],
    ["at the bottom right corner", 800, 600, false, { left: 596, top: 496 }],
    ["above its point", 100, 300, true, { left: 100, top: 196 }],
    ["above a point near the top", 100, 50, true, { left: 100, top: 4 }],
  ])("%s", (_what, x, y, above, place) => {
    expect(placeMenu(x, y, 200, 100, 800, 600, above)).toEqual(place);
  });
});
