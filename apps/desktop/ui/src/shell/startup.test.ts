import { describe, expect, it } from "vitest";
import { givenProgress, shownProgress, startupStage } from "./startup";

describe("start-up progress", () => {
  it.each([
    [0, 1, 0, "Starting"],
    [300, 1, 0.15, "Starting"],
    [1000, 0.4, 0.4, "Loading workspaces"],
    [1000, 1, 0.5, "Loading workspaces"],
    [1700, 1, 0.85, "Loading models"],
    [5000, 0.6, 0.6, "Restoring your workspace"],
    [2000, 1, 1, "Opening Praxle"],
    [9000, 1, 1, "Opening Praxle"],
  ])("after %d ms with progress %d shows %d: %s", (elapsed, progress, shown, stage) => {
    expect(shownProgress(elapsed, progress)).toBeCloseTo(shown);
    expect(startupStage(shownProgress(elapsed, progress))).toBe(stage);
  });

  it("holds an unfinished load below the end", () => {
    expect(givenProgress(false, 1)).toBe(0.95);
    expect(givenProgress(false, 0.4)).toBe(0.4);
    expect(givenProgress(true, 0.4)).toBe(1);
    expect(startupStage(shownProgress(60_000, givenProgress(false, 1)))).toBe("Loading models");
  });
});
