import { describe, expect, it } from "vitest";
import { MAX_REPORTED_KEYS, reportDetail, takeKey, type ReporterState } from "./reporter";

const fresh = (): ReporterState => ({ installed: false, reported: new Set() });
const error = (message: string, stack = `at ${message}`) => Object.assign(new Error(message), { stack });

describe("page-error reporter", () => {
  it("sends an error once, and the same message from another place again", () => {
    const state = fresh();
    expect(takeKey(state, error("boom"))).toBe(true);
    expect(takeKey(state, error("boom"))).toBe(false);
    expect(takeKey(state, error("boom", "at elsewhere"))).toBe(true);
  });

  it("stops after ten keys, counting dropped repeats nowhere", () => {
    const state = fresh();
    const sent = Array.from({ length: MAX_REPORTED_KEYS + 1 }, (_, i) => takeKey(state, error(`e${i}`)));
    expect(sent.filter(Boolean)).toHaveLength(MAX_REPORTED_KEYS);
    expect(sent[MAX_REPORTED_KEYS]).toBe(false);
    expect(takeKey(state, error("e0"))).toBe(false);
  });

  it("writes the detail lines", () => {
    expect(reportDetail("page render", "#/models", "UA", undefined)).toBe(
      "Where: page render\nPage: #/models\nBrowser: UA\n\nStack:\n(none)",
    );
  });
});
