// @vitest-environment jsdom
// Events come to the page in batches: the deltas of one batch are placed together, and never
// after an event that came behind them.
import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { backend } from "../../test/backend";
import { messageRecord as msg } from "../../test/records";
import type { ChatSession } from "../../types";
import { placeDeltas } from "./chatChanges";
import { useChat } from "./useChat";

const delta = (message_id: string, content: string, content_at: number, reasoning = "", reasoning_at = 0) => ({
  type: "chat_delta" as const,
  session_id: "s1",
  message_id,
  content,
  reasoning,
  content_at,
  reasoning_at,
});

const session = { id: "s1", workspace_id: "w", provider_id: "p", model_id: "m", title: "Chat" } as ChatSession;

beforeEach(() => {
  backend.reset();
  backend
    .on("list_sessions", () => [session])
    .on("list_message_page", () => ({
      messages: [msg("u", { role: "user" }), msg("a", { status: "streaming" }), msg("b", { status: "streaming" })],
      actions: [],
      has_older: false,
    }))
    .on("list_compactions", () => [])
    .on("context_state", () => null);
});

describe("deltas in batches", () => {
  it("places each message's pieces in order in one pass and keeps untouched messages as they are", () => {
    const list = [msg("u", { content: "hi" }), msg("a", { content: "He" }), msg("b")];
    const next = placeDeltas(
      list,
      new Map([
        ["a", [delta("a", "llo", 2), delta("a", "lo", 3), delta("a", "", 5, "hmm", 0)]],
        ["gone", [delta("gone", "x", 0)]],
      ]),
    );
    expect(next.map((m) => [m.content, m.reasoning])).toEqual([
      ["hi", ""],
      ["Hello", "hmm"],
      ["", ""],
    ]);
    expect(next[0]).toBe(list[0]);
    expect(next[2]).toBe(list[2]);
    const repeat = new Map([["a", [delta("a", "He", 0)]]]);
    expect(placeDeltas(list, repeat)).toBe(list);
  });

  it("places a batch's deltas of two messages, and an event behind them sees them placed", async () => {
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.messages.map((m) => m.id)).toEqual(["u", "a", "b"]));
    await act(async () => {
      backend.emit(delta("a", "Hel", 0));
      backend.emit(delta("b", "x", 0));
      backend.emit(delta("a", "lo", 3));
      backend.emit(delta("b", "y", 1));
    });
    expect(result.current.messages.map((m) => m.content)).toEqual(["", "Hello", "xy"]);
    // The final text replaces what streamed, pieces that waited in the same batch included: a
    // piece placed after it would have grown it again.
    await act(async () => {
      backend.emit(delta("a", " wor", 5));
      backend.emit(delta("a", "ld!!", 9));
      backend.emit({ type: "chat_finished", message: msg("a", { content: "Hello world" }) });
    });
    expect(result.current.messages[1].content).toBe("Hello world");
  });
});
