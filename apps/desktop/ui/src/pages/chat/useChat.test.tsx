// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import { contextRecord, messageRecord } from "../../test/records";
import type { ChatMessageRecord, ChatSession, ContextState, MessagePage, ToolAction } from "../../types";
import { useChat, type ChatDefaults } from "./useChat";

const session = (id: string, over: Partial<ChatSession> = {}): ChatSession => ({
  id,
  workspace_id: "w",
  provider_id: "p",
  model_id: "m",
  title: "New chat",
  mode: "chat",
  access: "agent",
  approval: "manual",
  thinking: "default",
  skills: [],
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
  ...over,
});

const msg = messageRecord;

const context = (used: number, session_id = "s1") => contextRecord({ used, session_id, limit: 1000 });

const page = (messages: ChatMessageRecord[], has_older = false, actions: ToolAction[] = []): MessagePage => ({
  messages,
  actions,
  has_older,
});

const delta = (message_id: string, content: string, content_at: number) => ({
  type: "chat_delta" as const,
  session_id: "s1",
  message_id,
  content,
  reasoning: "",
  content_at,
  reasoning_at: 0,
});

const defaults: ChatDefaults = { mode: "chat", access: "agent", approval: "manual", thinking: "default", skills: [] };

beforeEach(() => {
  backend.reset();
  backend.on("list_compactions", () => []).on("context_state", ({ sessionId }) => context(1, String(sessionId)));
});

describe("opening a chat", () => {
  it("replays the events of a page load in order and completes streamed text once", async () => {
    const answer = deferred<MessagePage>();
    backend.on("list_sessions", () => [session("s1")]).on("list_message_page", () => answer.promise);
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(backend.called("list_message_page")).toHaveLength(1));

    act(() => {
      backend.emit(delta("a", "Hel", 0));
      backend.emit({ type: "chat_message_started", message: msg("u2", { role: "user", content: "more" }) });
      backend.emit({
        type: "tool_action_updated",
        action: { id: "t", session_id: "s1", message_id: "a", status: "running" } as ToolAction,
      });
      backend.emit({
        type: "tool_action_updated",
        action: { id: "t", session_id: "s1", message_id: "a", status: "done" } as ToolAction,
      });
      backend.emit(delta("a", "lo", 3));
    });
    // The page was read after the first piece: the buffer adds "lo" without repeating "Hel".
    await act(async () =>
      answer.resolve(page([msg("u1", { role: "user" }), msg("a", { status: "streaming", content: "Hel" })])),
    );
    expect(result.current.messages.map((m) => m.id)).toEqual(["u1", "a", "u2"]);
    expect(result.current.messages[1].content).toBe("Hello");
    expect(result.current.actions.map((a) => a.status)).toEqual(["done"]);
    expect(result.current.streaming).toBe(true);
    act(() => backend.emit(delta("a", " world", 5)));
    expect(result.current.messages[1].content).toBe("Hello world");
  });

  it("reloads from the first loaded message on a gap, but not while a page load is pending", async () => {
    const first = deferred<MessagePage>();
    backend.on("list_sessions", () => [session("s1")]).on("list_message_page", () => first.promise);
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(backend.called("list_message_page")).toHaveLength(1));
    // A gap during the load: "ab" streamed from 0, then a piece at 10 with 2..10 missing.
    act(() => {
      backend.emit(delta("g", "ab", 0));
      backend.emit(delta("g", "late", 10));
    });
    expect(backend.called("list_message_page")).toHaveLength(1);
    await act(async () => first.resolve(page([msg("x"), msg("g", { status: "streaming", content: "ab" })], true)));
    expect(result.current.hasOlder).toBe(true);
    expect(result.current.messages[1].content).toBe("ab");

    // The next piece after the load reloads everything from the first loaded message on.
    backend.on("list_message_page", () =>
      page([msg("x"), msg("g", { status: "streaming", content: "ab--------late!" })], true),
    );
    await act(async () => backend.emit(delta("g", "!", 14)));
    expect(backend.called("list_message_page")).toHaveLength(2);
    expect(backend.called("list_message_page").at(-1)).toEqual({ sessionId: "s1", from: "x" });
    await waitFor(() => expect(result.current.messages[1].content).toBe("ab--------late!"));
  });

  it("keeps a context_changed event over a later context_state answer", async () => {
    const state = deferred<ContextState>();
    backend
      .on("list_sessions", () => [session("s1")])
      .on("list_message_page", () => page([]))
      .on("context_state", () => state.promise);
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(backend.called("context_state")).toHaveLength(1));
    act(() => backend.emit({ type: "context_changed", state: context(700) }));
    await act(async () => state.resolve(context(5)));
    expect(result.current.context?.used).toBe(700);
  });

  it("puts older pages before the loaded ones and stops offering them after an empty page", async () => {
    backend
      .on("list_sessions", () => [session("s1")])
      .on("list_message_page", ({ before }) =>
        before === "b" ? page([msg("a"), msg("b")], false) : page([msg("b"), msg("c")], true),
      );
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.hasOlder).toBe(true));
    const before = vi.fn();
    await act(async () => result.current.loadOlder(before));
    expect(before).toHaveBeenCalledOnce();
    expect(result.current.messages.map((m) => m.id)).toEqual(["a", "b", "c"]);
    expect(result.current.hasOlder).toBe(false);
  });

  it("hands the page the same controller until something it holds changes", async () => {
    backend.on("list_sessions", () => [session("s1")]).on("list_message_page", () => page([msg("a")]));
    const { result, rerender } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    await act(async () => {});
    const held = result.current;
    rerender();
    expect(result.current).toBe(held);

    act(() => backend.emit({ type: "chat_message_started", message: msg("b", { status: "streaming" }) }));
    expect(result.current).not.toBe(held);
    expect(result.current.messages.map((m) => m.id)).toEqual(["a", "b"]);
    for (const name of ["send", "queue", "stop", "compact", "remove", "open", "openNow", "retryLoad"] as const) {
      expect(result.current[name]).toBe(held[name]);
    }
  });
});

describe("sending", () => {
  it("creates a chat without a page request and shows user then assistant after early events", async () => {
    const sent = deferred<{ user: ChatMessageRecord; assistant: ChatMessageRecord }>();
    const user = msg("u", { role: "user", content: "hi", session_id: "new" });
    const assistant = msg("a", { status: "streaming", session_id: "new" });
    backend
      .on("list_sessions", () => [])
      .on("list_message_page", () => page([]))
      .on("create_session", () => session("new", { approval: "manual" }))
      .on("set_session_approval", ({ approval }) => session("new", { approval: approval as "auto" }))
      .on("send_message", () => sent.promise);
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.sessionsKnown).toBe(true));
    const created = vi.fn();
    let sending!: Promise<void>;
    act(() => {
      sending = result.current.send(
        "hi",
        { providerId: "p", modelId: "m" },
        { ...defaults, approval: "auto" },
        created,
      );
    });
    await waitFor(() => expect(backend.called("send_message")).toHaveLength(1));
    expect(created).toHaveBeenCalledWith("new");
    expect(result.current.sessions[0].approval).toBe("auto");
    act(() => {
      backend.emit({ type: "chat_message_started", message: { ...assistant, session_id: "new" } });
      backend.emit({
        type: "chat_delta",
        session_id: "new",
        message_id: "a",
        content: "Yo",
        reasoning: "",
        content_at: 0,
        reasoning_at: 0,
      });
      backend.emit({ type: "chat_message_started", message: user });
    });
    await act(async () => {
      sent.resolve({ user, assistant });
      await sending;
    });
    expect(result.current.messages.map((m) => m.id)).toEqual(["u", "a"]);
    expect(result.current.messages[1].content).toBe("Yo");
    expect(backend.called("list_message_page")).toHaveLength(0);
  });

  it("keeps the first stage of a reply in a chat it creates, when it comes before the chat opens", async () => {
    const made = deferred<ChatSession>();
    const sent = deferred<{ user: ChatMessageRecord; assistant: ChatMessageRecord }>();
    const user = msg("u", { role: "user", content: "hi", session_id: "new" });
    const assistant = msg("a", { status: "streaming", session_id: "new" });
    backend
      .on("list_sessions", () => [])
      .on("create_session", () => made.promise)
      .on("send_message", () => sent.promise);
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.sessionsKnown).toBe(true));
    let sending!: Promise<void>;
    act(() => {
      sending = result.current.send("hi", { providerId: "p", modelId: "m" }, defaults, () => {});
    });
    const stage = { stage: "reading" as const, processed: 50, total: 200, cached: 20 };
    await act(async () => {
      made.resolve(session("new"));
      await waitFor(() => expect(backend.called("send_message")).toHaveLength(1));
      backend.emit({ type: "chat_stage", session_id: "new", message_id: "a", stage });
    });
    await act(async () => {
      sent.resolve({ user, assistant });
      await sending;
    });
    expect(result.current.stages).toEqual({ a: stage });
  });

  it("deletes the chat it created when the send fails, and passes the error on", async () => {
    const busy = failure(
      "busy",
      "another chat or task is changing this workspace; wait for it, or switch this chat to Plan",
    );
    backend
      .on("list_sessions", () => [])
      .on("create_session", () => session("new"))
      .on("send_message", () => Promise.reject(busy))
      .on("list_messages", () => [])
      .on("delete_session", () => null);
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.sessionsKnown).toBe(true));
    const created = vi.fn();
    await act(async () => {
      await expect(result.current.send("hi", { providerId: "p", modelId: "m" }, defaults, created)).rejects.toBe(busy);
    });
    expect(backend.called("delete_session")).toEqual([{ sessionId: "new" }]);
    expect(created.mock.calls).toEqual([["new"], [null]]);
    expect(result.current.active).toBeNull();
    expect(result.current.sessions).toEqual([]);
  });

  it("queues into a running reply, and answers false when it has just closed", async () => {
    backend
      .on("list_sessions", () => [session("s1")])
      .on("list_message_page", () => page([msg("a", { status: "streaming" })]))
      .on("queue_message", () => msg("q", { role: "user" }));
    const { result } = renderHook(() => useChat("w"));
    await waitFor(() => expect(result.current.streaming).toBe(true));
    await act(async () => expect(await result.current.queue("more")).toBe(true));
    expect(result.current.messages.at(-1)?.id).toBe("q");
    backend.on("queue_message", () => Promise.reject(failure("not_found", "nothing is running in this chat")));
    await act(async () => expect(await result.current.queue("again")).toBe(false));
  });

  it("refreshes the list once for an event about a chat it does not list", async () => {
    backend.on("list_sessions", () => [session("s1")]).on("list_message_page", () => page([]));
    renderHook(() => useChat("w"));
    await waitFor(() => expect(backend.called("list_sessions")).toHaveLength(1));
    act(() => {
      backend.emit({ type: "chat_message_started", message: msg("x", { session_id: "elsewhere" }) });
      backend.emit({ type: "chat_message_started", message: msg("y", { session_id: "elsewhere" }) });
    });
    expect(backend.called("list_sessions")).toHaveLength(2);
  });
});
