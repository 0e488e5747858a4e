import { describe, expect, it } from "vitest";
import { commitNumber, jobTimeOptions, stepOptions } from "./settingsRules";

describe("number settings", () => {
  it.each([
    ["12", 3, 1, 8, true, 8, 8, "The allowed range is 1–8, so this is now 8."],
    ["0", 3, 1, 8, true, 1, 1, "The allowed range is 1–8, so this is now 1."],
    ["2.4", 3, 1, 8, true, 2, 2, "The allowed range is 1–8, so this is now 2."],
    ["5", 3, 1, 8, true, 5, 5, null],
    [" 3 ", 3, 1, 8, true, 3, null, null],
    ["", 3, 1, 8, true, 3, null, "The allowed range is 1–8, so this stays 3."],
    ["abc", 3, 1, 8, true, 3, null, "The allowed range is 1–8, so this stays 3."],
    ["80", 7247, 1024, 65535, false, 7247, null, "The allowed range is 1024–65535, so this stays 7247."],
    ["8080", 7247, 1024, 65535, false, 8080, 8080, null],
  ])(
    "typing %j over %d (%d–%d, correct %s) shows %d, saves %j",
    (text, stored, min, max, correct, shown, save, note) => {
      expect(commitNumber(text, stored, min, max, correct)).toEqual({ shown, save, note });
    },
  );
});

describe("setting options", () => {
  it("adds a stored step limit outside the list as a last option", () => {
    expect(stepOptions(30).map((o) => o.label)).toEqual([
      "12",
      "25",
      "40",
      "75",
      "100",
      "200",
      "No limit (default)",
      "30",
    ]);
    expect(stepOptions(0)).toHaveLength(7);
  });

  it("labels job times in minutes and adds a held stored value", () => {
    expect(jobTimeOptions(600).options.map((o) => o.label)).toEqual([
      "3 minutes",
      "5 minutes",
      "10 minutes (default)",
      "20 minutes",
      "30 minutes",
      "60 minutes",
    ]);
    const odd = jobTimeOptions(45);
    expect(odd.selected).toBe(60);
    expect(odd.options.at(-1)?.label).toBe("1 minute");
    expect(jobTimeOptions(90).options.at(-1)?.label).toBe("90 seconds");
  });
});
