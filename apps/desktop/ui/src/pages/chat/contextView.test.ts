import { describe, expect, it } from "vitest";
import { contextRecord } from "../../test/records";
import { contextName, contextText, contextTooltip, contextView } from "./contextView";

const state = contextRecord;

describe("the context view", () => {
  it.each([
    [{ used: 25600 }, "normal", 78, "78 %"],
    [{ used: 26215 }, "warn", 80, "80 %"],
    [{ used: 950, limit: null, estimated: true }, "unknown", null, "~950"],
    [{ used: 12345, limit: 0 }, "unknown", null, "12k"],
    [{ compacting: true }, "compacting", null, ""],
  ])("%j", (over, kind, percent, label) => {
    expect(contextView(state(over))).toEqual({ kind, percent, label });
  });

  it("writes the token count, the accessible name and the tooltip", () => {
    expect(contextText(state({ used: 25600, estimated: true }))).toBe("~25,600 of 32,768 tokens");
    expect(contextText(state({ used: 950, limit: null }))).toBe("950 tokens, limit unknown");
    expect(contextName(state({ used: 25600, pending: true }))).toBe(
      "Context window: 78 % used, 25,600 of 32,768 tokens. Compaction queued for the next step",
    );
    expect(contextName(state({ compacting: true, error: "no" }))).toBe(
      "Context window: compacting. Couldn't compact: no",
    );
    expect(contextTooltip(state({ used: 1, pending: true }))).toBe(
      "1 of 32,768 tokens. Compaction queued for the next step",
    );
    expect(contextTooltip(state({ error: "too big" }))).toBe("Couldn't compact: too big");
  });
});
