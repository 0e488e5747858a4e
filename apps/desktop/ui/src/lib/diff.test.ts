import { describe, expect, it } from "vitest";
import { classifyDiff } from "./diff";

describe("diff line classes", () => {
  it("tells file headers from changed lines by whether a hunk is open", () => {
    const diff = [
      "diff --git a/x b/x",
      "index 1..2 100644",
      "--- a/x",
      "+++ b/x",
      "@@ -1,3 +1,3 @@ fn main",
      " keep",
      "--- removed line that starts with dashes",
      "+++ added line that starts with pluses",
      "",
      "diff --git a/y b/y",
      "--- a/y",
    ].join("\n");
    expect(classifyDiff(diff).map((line) => line.kind)).toEqual([
      "meta",
      "meta",
      "meta",
      "meta",
      "hunk",
      "ctx",
      "del",
      "add",
      "ctx",
      "meta",
      "meta",
    ]);
    expect(classifyDiff(diff)[8].text).toBe(" ");
  });
});
