// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FIRST_MESSAGES, MORE_MESSAGES, TAIL_UNITS, replyTail, tailStart, useLogWindow } from "./logWindow";

interface Message {
  id: string;
  role: "user" | "assistant";
  status: "complete" | "streaming";
  notice: boolean;
  content: string;
  reasoning: string;
}
const message = (id: string, content: string, over: Partial<Message> = {}): Message => ({
  id,
  role: "assistant",
  status: "complete",
  notice: false,
  content,
  reasoning: "",
  ...over,
});
const messages = (chat: string, from: number, to: number, size = 40): Message[] =>
  Array.from({ length: to - from }, (_, i) => message(`${chat}${from + i}`, "é".repeat(size)));
// A long reply of paragraphs, each of them numbered.
const longReply = (paragraphs: number) =>
  Array.from({ length: paragraphs }, (_, i) => `Absatz ${i}: ${"wörter ".repeat(60)}`).join("\n\n");

function open(chat: string, list: Message[]) {
  const view = renderHook(({ chat, list }) => useLogWindow(chat, list), { initialProps: { chat, list } });
  const first = (l: Message[]) => l[view.result.current.start]?.id;
  return { view, first };
}

describe("the rendered run of a chat's messages", () => {
  it.each([
    ["a short chat, all of it", messages("s", 0, 5), "s0"],
    ["a long chat, its newest messages", messages("l", 0, 200), `l${200 - FIRST_MESSAGES}`],
    [
      "a chat whose newest reply is very long, that reply alone",
      [...messages("h", 0, 50), message("big", longReply(500))],
      "big",
    ],
    ["long messages, as many as hold a few screens", messages("t", 0, 50, 5_000), "t45"],
    ["a chat with no messages yet", [], undefined],
  ])("opens %s", (_, list, first) => {
    const { first: at } = open("c", list);
    expect(at(list)).toBe(first);
  });

  it("keeps its first message while new ones come at the end and older pages at the start", () => {
    const list = messages("m", 200, 400);
    const { view, first } = open("c", list);
    const shown = first(list);
    // Scrolled up, a new message arrives: it is rendered, the run's start stays.
    const grown = [...list, ...messages("m", 400, 401)];
    view.rerender({ chat: "c", list: grown });
    expect(first(grown)).toBe(shown);
    expect(grown.length - view.result.current.start).toBe(FIRST_MESSAGES + 1);
    // An older page comes in: nothing more is rendered until the reader scrolls toward it.
    const paged = [...messages("m", 0, 200), ...grown];
    view.rerender({ chat: "c", list: paged });
    expect(first(paged)).toBe(shown);
  });

  it("renders the run before it on each call, then says when every loaded message is rendered", () => {
    const list = messages("m", 0, 60);
    const { view, first } = open("c", list);
    let more = false;
    act(() => {
      more = view.result.current.more();
    });
    expect(more).toBe(true);
    expect(first(list)).toBe(`m${60 - FIRST_MESSAGES - MORE_MESSAGES}`);
    act(() => {
      more = view.result.current.more();
    });
    expect(first(list)).toBe("m0");
    act(() => {
      more = view.result.current.more();
    });
    expect(more).toBe(false);
  });

  it("opens a chat switched back to at its newest messages again", () => {
    const a = messages("a", 0, 100);
    const b = messages("b", 0, 100);
    const { view, first } = open("a", a);
    act(() => void view.result.current.more());
    expect(first(a)).toBe(`a${100 - FIRST_MESSAGES - MORE_MESSAGES}`);
    // While the next chat is read, the log holds none of its messages.
    view.rerender({ chat: "b", list: [] });
    view.rerender({ chat: "b", list: b });
    expect(first(b)).toBe(`b${100 - FIRST_MESSAGES}`);
    view.rerender({ chat: "a", list: [] });
    view.rerender({ chat: "a", list: a });
    expect(first(a)).toBe(`a${100 - FIRST_MESSAGES}`);
  });

  it("starts at the newest run again when its first message is no longer loaded", () => {
    const list = messages("m", 0, 100);
    const { view, first } = open("c", list);
    const reloaded = messages("n", 0, 100);
    view.rerender({ chat: "c", list: reloaded });
    expect(first(reloaded)).toBe(`n${100 - FIRST_MESSAGES}`);
  });
});

describe("a very long reply", () => {
  it.each([
    ["paragraphs", "a\n\nb\n\nc", 3, "c"],
    ["a fenced code block open across the last blank lines", "a\n\n```\nx\n\ny\n```\n\nz", 9, "z"],
    ["a tilde fence", "a\n\n~~~\nx\n\ny\n~~~\nrest", 9, null],
    ["an indented line after the blank line", "a\n\n    code\n\n  more\n\nend", 18, "end"],
    ["no blank line at all", "one long paragraph without a break", 10, null],
  ])("starts its tail after %s", (_, text, units, tail) => {
    const at = tailStart(text, units);
    expect(at < 0 ? null : text.slice(at)).toBe(tail);
  });

  it("opens by its last blocks, then shows whole before older messages are rendered", () => {
    const reply = message("big", longReply(500));
    const list = [...messages("m", 0, 40), reply];
    const { view, first } = open("c", list);
    expect(first(list)).toBe("big");
    expect(view.result.current.tail).toBe(true);
    const shown = replyTail(reply).content;
    expect(shown.length).toBeLessThanOrEqual(TAIL_UNITS);
    expect(shown.startsWith("Absatz ")).toBe(true);
    expect(reply.content.endsWith(shown)).toBe(true);

    act(() => void view.result.current.more());
    expect(first(list)).toBe("big");
    expect(view.result.current.tail).toBe(false);
    act(() => void view.result.current.more());
    expect(first(list)).toBe(`m${40 - MORE_MESSAGES}`);
  });

  it.each([
    ["while it is written", { status: "streaming" as const }],
    ["from the user", { role: "user" as const }],
    ["as a notice", { notice: true }],
  ])("shows whole %s", (_, over) => {
    const list = [message("big", longReply(500), over)];
    const { view } = open("c", list);
    expect(view.result.current.tail).toBe(false);
  });
});
