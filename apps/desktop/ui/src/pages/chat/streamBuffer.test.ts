import { describe, expect, it } from "vitest";
import { messageRecord } from "../../test/records";
import type { ChatMessageRecord } from "../../types";
import { placePiece, StreamBuffer } from "./streamBuffer";

const message = (over: Partial<ChatMessageRecord>) => messageRecord("m", { status: "streaming", ...over });

describe("placing a piece", () => {
  it.each([
    ["a repeat changes nothing", "Hello", 2, "ll", "Hello"],
    ["a repeat ending at the end changes nothing", "Hello", 3, "lo", "Hello"],
    ["an overlap replaces and extends", "Hello", 3, "lo world", "Hello world"],
    ["an overlap that differs wins", "Hellx", 4, "o!", "Hello!"],
    ["a piece at the end appends", "Hel", 3, "lo", "Hello"],
    ["a gap leaves the text", "Hel", 5, "xx", "Hel"],
  ])("%s", (_name, text, start, piece, expected) => {
    expect(placePiece(text, start, piece)).toBe(expected);
  });
});

describe("the stream buffer", () => {
  it("completes a page loaded mid-reply in UTF-16 units, outside the BMP too, without doubling", () => {
    const buffer = new StreamBuffer();
    // "😀" is two UTF-16 units: the offsets the back end sends count them both.
    buffer.delta("m", "😀 a", 0, "", 0);
    buffer.delta("m", "b", 4, "", 0);
    // The page was read after the first piece only; the buffer adds the rest once.
    const merged = buffer.mergeMessage(message({ content: "😀 a" }));
    expect(merged.content).toBe("😀 ab");
    // A later piece continues from the merged text.
    buffer.delta("m", "c😀", 5, "", 0);
    expect(buffer.mergeMessage(message({ content: "😀 ab" })).content).toBe("😀 abc😀");
    expect(buffer.hasGap("m")).toBe(false);
  });

  it("keeps loaded text that is ahead of the buffer and merges reasoning alike", () => {
    const buffer = new StreamBuffer();
    buffer.delta("m", "", 0, "think", 0);
    const merged = buffer.mergeMessage(message({ content: "Answer", reasoning: "thinking more" }));
    expect(merged.reasoning).toBe("thinking more");
    expect(merged.content).toBe("Answer");
  });

  it("flags a gap when a piece skips text, and when a page ends before the buffered run", () => {
    const buffer = new StreamBuffer();
    buffer.delta("m", "abc", 0, "", 0);
    buffer.delta("m", "xyz", 10, "", 0);
    expect(buffer.hasGap("m")).toBe(true);

    const other = new StreamBuffer();
    other.delta("n", "later", 20, "", 0);
    const loaded = message({ id: "n", content: "short" });
    expect(other.mergeMessage(loaded)).toBe(loaded);
    expect(other.hasGap("n")).toBe(true);
  });

  it("forgets a finished message, whether by event or by a loaded page", () => {
    const buffer = new StreamBuffer();
    buffer.delta("m", "abc", 0, "", 0);
    const done = message({ content: "abc!", status: "complete" });
    expect(buffer.mergeMessage(done)).toBe(done);
    expect(buffer.entries.has("m")).toBe(false);
    buffer.delta("m", "x", 0, "", 0);
    buffer.handle({ type: "chat_finished", message: done });
    expect(buffer.entries.has("m")).toBe(false);
  });
});
