// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { throttleMs } from "./chatRules";
import { useThrottledText } from "./streaming";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
});

const units = (n: number, mark = "a") => mark.repeat(n);

describe("a streaming text", () => {
  it.each([
    // the newest text's length in UTF-16 units, the wait between updates in ms
    [10_000, 100],
    [190_000, 1000],
    [400_000, 1000],
  ])("of %i units shows a new text %i ms after the previous update, and the newest one", (total, wait) => {
    const length = total - 2;
    const { result, rerender } = renderHook(({ text, live }) => useThrottledText(text, live), {
      initialProps: { text: units(length), live: true },
    });
    expect(result.current).toBe(units(length));

    act(() => vi.advanceTimersByTime(10));
    rerender({ text: units(length) + "b", live: true });
    act(() => vi.advanceTimersByTime(wait / 2));
    // A second change replaces the pending timer, which keeps its due time.
    rerender({ text: units(length) + "bc", live: true });
    act(() => vi.advanceTimersByTime(wait - wait / 2 - 11));
    expect(result.current).toBe(units(length));
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(units(length) + "bc");
  });

  it("shows the first words at once, however soon they follow the empty start, and throttles the rest", () => {
    const { result, rerender } = renderHook(({ text, live }) => useThrottledText(text, live), {
      initialProps: { text: "", live: true },
    });
    act(() => vi.advanceTimersByTime(1));
    rerender({ text: units(21_500), live: true });
    expect(result.current).toBe(units(21_500));
    act(() => vi.advanceTimersByTime(1));
    rerender({ text: units(21_500) + "b", live: true });
    expect(result.current).toBe(units(21_500));
    act(() => vi.advanceTimersByTime(throttleMs(21_501)));
    expect(result.current).toBe(units(21_500) + "b");
  });

  it("updates at once when the update is already due, and shows the full text when it stops", () => {
    const { result, rerender } = renderHook(({ text, live }) => useThrottledText(text, live), {
      initialProps: { text: "x", live: true },
    });
    act(() => vi.advanceTimersByTime(500));
    rerender({ text: "xy", live: true });
    expect(result.current).toBe("xy");

    rerender({ text: "xyz", live: true });
    expect(result.current).toBe("xy");
    rerender({ text: "xyz and the rest", live: false });
    expect(result.current).toBe("xyz and the rest");
    // No timer left over brings an older text back.
    act(() => vi.advanceTimersByTime(2000));
    expect(result.current).toBe("xyz and the rest");
  });
});
