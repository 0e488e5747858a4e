import { describe, expect, it, vi } from "vitest";
import { browserLeaveNeedsPrompt, closeRequestHandler } from "./closeGuard";

describe("close guard", () => {
  it.each([
    [false, false, false],
    [true, false, true],
    [false, true, true],
  ])("browser: unsaved %s, unsent %s asks: %s", (unsaved, unsent, asks) => {
    expect(browserLeaveNeedsPrompt(unsaved, unsent)).toBe(asks);
  });

  it.each([
    [true, 1],
    [false, 0],
  ])("desktop: the answer %s destroys the window %d times", async (answer, destroys) => {
    const destroy = vi.fn().mockResolvedValue(null);
    await closeRequestHandler(async () => answer, destroy)();
    expect(destroy).toHaveBeenCalledTimes(destroys);
  });

  it("drops a second close request while the question shows", async () => {
    let answer: (yes: boolean) => void = () => {};
    let asked = 0;
    let destroyed = 0;
    const handle = closeRequestHandler(
      () =>
        new Promise<boolean>((resolve) => {
          asked++;
          answer = resolve;
        }),
      async () => destroyed++,
    );
    const first = handle();
    await handle();
    answer(true);
    await first;
    expect([asked, destroyed]).toEqual([1, 1]);
    void handle();
    expect(asked).toBe(2);
  });
});
