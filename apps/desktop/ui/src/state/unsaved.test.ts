import { afterEach, describe, expect, it } from "vitest";
import {
  chatDrafts,
  hasAnythingUnsent,
  hasUnsavedWork,
  reportUnsavedFiles,
  reportUnsentChat,
  resetRegistry,
  unsavedFileCount,
  unsavedQuestion,
} from "./unsaved";

afterEach(resetRegistry);

describe("unsaved-work registry", () => {
  it("sums file counts and tells unsaved work apart from drafts", () => {
    reportUnsavedFiles("w1", 2);
    reportUnsavedFiles("w2", 1);
    reportUnsavedFiles("w2", 0);
    expect([unsavedFileCount("w1"), unsavedFileCount("w2"), unsavedFileCount()]).toEqual([2, 0, 2]);
    expect([hasUnsavedWork("w1"), hasUnsavedWork("w2"), hasUnsavedWork()]).toEqual([true, false, true]);

    chatDrafts.write("w2", { s1: "half a thought" });
    expect(hasUnsavedWork("w2")).toBe(false);
    expect(hasAnythingUnsent()).toBe(true);
    reportUnsentChat("w2", true);
    expect(hasUnsavedWork("w2")).toBe(true);
  });

  it("keeps only non-blank drafts of known chats and drops an emptied workspace", () => {
    chatDrafts.write("w", { "": "new chat text", s1: "keep", s2: "   ", gone: "stale" }, ["s1", "s2"]);
    expect(chatDrafts.read("w")).toEqual({ "": "new chat text", s1: "keep" });
    chatDrafts.write("w", { s1: " \n " });
    expect(chatDrafts.read("w")).toEqual({});
    expect(hasAnythingUnsent()).toBe(false);
  });

  it.each([
    [1, "1 file has unsaved changes."],
    [2, "2 files have unsaved changes."],
  ])("asks about %d unsaved files", (count, message) => {
    expect(unsavedQuestion(count)).toMatchObject({ message, danger: true, confirmLabel: "Leave without saving" });
  });
});
