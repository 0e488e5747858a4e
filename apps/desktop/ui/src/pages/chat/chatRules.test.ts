import { describe, expect, it } from "vitest";
import { messageRecord } from "../../test/records";
import type { ToolAction } from "../../types";
import {
  announcements,
  longMessageNotice,
  parseBrainstorm,
  queuedAndUnread,
  snapshotOf,
  stageText,
  stricter,
  throttleMs,
  utf8Size,
} from "./chatRules";

const msg = messageRecord;

describe("the /brainstorm command", () => {
  it.each([
    ["/brainstorm", true, ""],
    ["  /BrainStorm   a cache  ", true, "a cache"],
    ["/brainstorm\nline two", true, "line two"],
    ["/brainstorming now", false, "/brainstorming now"],
    ["tell me about /brainstorm", false, "tell me about /brainstorm"],
  ])("%j", (draft, command, text) => {
    expect(parseBrainstorm(draft)).toEqual({ command, text });
  });
});

describe("the long-message notice", () => {
  it.each([
    ["ASCII", "plain text"],
    ["two-byte letters", "Ελληνικά"],
    ["three-byte letters", "日本語"],
    ["surrogate pairs", "😀 and 𝄞"],
    ["a lone high surrogate at the end", "a\ud83d"],
    ["a lone low surrogate", "\ude00b"],
    ["two high surrogates", "\ud83d\ud83d\ude00"],
  ])("counts UTF-8 bytes as encoding does: %s", (_what, text) => {
    expect(utf8Size(text)).toBe(new TextEncoder().encode(text).length);
  });

  it("measures 10,485,760 bytes against 32,768 tokens", () => {
    expect(longMessageNotice("a".repeat(10_485_760), 32_768)).toBe(
      "This message is 10.0 MB and the model's context window holds about 87 KB. Praxle will send its start and end and leave out about 99% from the middle.",
    );
  });

  it("says nothing under the budget, for an unknown limit, or for short drafts", () => {
    expect(longMessageNotice("a".repeat(80_000), 32_768)).toBeNull();
    expect(longMessageNotice("a".repeat(1_000_000), null)).toBeNull();
    expect(longMessageNotice("a".repeat(1_000_000), 0)).toBeNull();
    // Sizes are UTF-8 bytes: 30,000 emoji are 60,000 UTF-16 units and 120,000 bytes.
    expect(longMessageNotice("😀".repeat(30_000), 32_768)).toBe(
      "This message is 118 KB and the model's context window holds about 87 KB. Praxle will send its start and end and leave out about 26% from the middle.",
    );
  });
});

describe("announcements", () => {
  const label = "qwen";
  it("says nothing for a chat's first snapshot, then announces a finished reply cut to 300 characters", () => {
    const streaming = [msg("u", { role: "user", content: "hi" }), msg("a", { status: "streaming" })];
    const first = snapshotOf("s", streaming, []);
    expect(announcements(null, first, streaming, [], label)).toBe("");
    const long = `${"word ".repeat(100)}end`;
    const done = [streaming[0], msg("a", { content: long })];
    const text = announcements(first, snapshotOf("s", done, []), done, [], label);
    expect(text.startsWith("qwen replied: word word")).toBe(true);
    expect(text).toBe(`qwen replied: ${"word ".repeat(60).trimEnd()}…`);
  });

  it("announces a long reply as its whole text flattened and cut", () => {
    const flatCut = (content: string) => {
      const flat = content.replace(/\s+/g, " ").trim();
      return flat.length <= 300 ? flat : `${flat.slice(0, 300).trimEnd()}…`;
    };
    const blanks = " \n\t\u00a0\u2003".repeat(400);
    for (const content of [
      `${blanks}${"a".repeat(299)}${blanks}b${blanks}`,
      `${blanks}${"a".repeat(300)}${blanks}`,
      `${"x".repeat(299)}${blanks}y`,
      `${"word\n\n".repeat(5000)}`,
      `${blanks}short${blanks}`,
    ]) {
      const done = [msg("a", { content })];
      const text = announcements(
        snapshotOf("s", [msg("a", { status: "streaming" })], []),
        snapshotOf("s", done, []),
        done,
        [],
        label,
      );
      expect(text).toBe(`qwen replied: ${flatCut(content)}`);
    }
  });

  it("announces failures, notices and new approvals of a live chat", () => {
    const before = [msg("a", { status: "streaming" })];
    const action = {
      id: "t",
      message_id: "a",
      status: "awaiting_approval",
      summary: "Write src/a.rs",
    } as ToolAction;
    const previous = snapshotOf("s", before, []);
    expect(announcements(previous, snapshotOf("s", before, [action]), before, [action], label)).toBe(
      "qwen asks for your approval: Write src/a.rs",
    );
    const failed = [msg("a", { status: "error", error: null }), msg("n", { notice: true, content: "Compacted." })];
    expect(announcements(previous, snapshotOf("s", failed, []), failed, [], label)).toBe(
      "qwen failed: no reason given. Praxle: Compacted.",
    );
  });

  it("says nothing when another chat opens", () => {
    const list = [msg("a", { content: "x" })];
    expect(announcements(snapshotOf("other", [], []), snapshotOf("s", list, []), list, [], label)).toBe("");
  });
});

describe("queued and unread user messages", () => {
  it("marks every user message after a cancelled reply as unread", () => {
    const list = [msg("a", { status: "cancelled" }), msg("u1", { role: "user" }), msg("u2", { role: "user" })];
    const { queued, unread } = queuedAndUnread(list, false);
    expect([...unread]).toEqual(["u1", "u2"]);
    expect(queued.size).toBe(0);
  });

  it("marks user messages after the last reply as queued while streaming, notices aside", () => {
    const list = [msg("a", { status: "streaming" }), msg("n", { notice: true }), msg("u1", { role: "user" })];
    expect([...queuedAndUnread(list, true).queued]).toEqual(["u1"]);
  });
});

describe("the stage line and the throttle", () => {
  it.each([
    [undefined, false, "Sending…"],
    [undefined, true, "Waiting for the server."],
    [{ stage: "sent" as const }, false, "Sent. Waiting for the model to read it."],
    [
      { stage: "reading" as const, processed: 0, total: 0, cached: 0 },
      false,
      "Sent. Waiting for the model to read it.",
    ],
    [{ stage: "reading" as const, processed: 50, total: 200, cached: 20 }, false, "Reading 25% (10% from cache)"],
    [{ stage: "reading" as const, processed: 50, total: 200, cached: 1 }, false, "Reading 25%"],
    [
      { stage: "reading" as const, processed: 200, total: 200, cached: 100 },
      false,
      "Read (50% from cache). Waiting for the reply to start.",
    ],
  ])("%j", (stage, waited, text) => {
    expect(stageText(stage, waited)).toBe(text);
  });

  it("waits min(1000, 50 + length / 200) ms", () => {
    expect(throttleMs(0)).toBe(50);
    expect(throttleMs(10_000)).toBe(100);
    expect(throttleMs(190_000)).toBe(1000);
    expect(throttleMs(1_000_000)).toBe(1000);
  });

  it("orders approvals from plan (strictest) to bypass", () => {
    expect(stricter("manual", "auto")).toBe(true);
    expect(stricter("plan", "manual")).toBe(true);
    expect(stricter("bypass", "manual")).toBe(false);
  });
});
