import { describe, expect, it, vi } from "vitest";
import { requestCounter } from "./counter";
import { shareRequest } from "./share";

describe("shared requests and request counters", () => {
  it("shares a request within one tick only", async () => {
    const make = vi.fn(async () => ({}));
    const a = shareRequest("team", make);
    const b = shareRequest("team", make);
    const other = shareRequest("models:p", make);
    expect(a).toBe(b);
    expect(other).not.toBe(a);
    await new Promise((resolve) => setTimeout(resolve, 0));
    shareRequest("team", make);
    expect(make).toHaveBeenCalledTimes(3);
  });

  it("applies only the newest request's answer", () => {
    const counter = requestCounter();
    const first = counter.next();
    const second = counter.next();
    expect([counter.isLatest(first), counter.isLatest(second)]).toEqual([false, true]);
  });
});
