// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import { messageRecord } from "../../test/records";
import type { ChatMessageRecord, ChatSession, MessagePage, ToolAction } from "../../types";
import { RUN_UNITS } from "../../markdown/Markdown";
import { fullWidthMessage } from "./ChatMessage";
import { ChatPage } from "./ChatPage";
import { FIRST_MESSAGES, MORE_MESSAGES } from "./logWindow";

vi.mock("../../state/AppProvider", () => ({
  useApp: () => ({
    providers: [
      { id: "p", name: "Local", kind: "open_ai_compatible", base_url: "", scope: "loopback", has_api_key: false },
    ],
    settings: { expand_auto_applied: false },
  }),
}));

// The client marks the failure it makes for a lost connection; here one object plays it.
const lost = vi.hoisted(() => ({
  error: { code: "internal", message: "Can't reach Praxle. Is it still running, with remote access on?" },
  resync: new Set<() => void>(),
}));
vi.mock("../../api", async (original) => ({
  ...(await original<typeof import("../../api")>()),
  isUnreachable: (error: unknown) => error === lost.error,
  onResync: (listener: () => void) => {
    lost.resync.add(listener);
    return () => lost.resync.delete(listener);
  },
}));

const chat = (over: Partial<ChatSession> = {}): ChatSession => ({
  id: "c1",
  workspace_id: "w",
  provider_id: "p",
  model_id: "m",
  title: "Plans",
  mode: "chat",
  access: "none",
  approval: "bypass",
  thinking: "default",
  skills: [],
  created_at: "",
  updated_at: "",
  ...over,
});

beforeEach(() => {
  backend.reset();
  window.localStorage.setItem("praxle.lastModel", JSON.stringify({ providerId: "p", modelId: "m" }));
  backend
    .on("team_config", () => ({ leader: null, workers: [], profiles: [] }))
    .on("trust_records", () => [])
    .on("model_profiles", () => [])
    .on("team_activity", () => [])
    .on("list_models", () => [{ id: "m", kind: "chat", capabilities: {}, context_length: 32768, tool_test: null }])
    .on("list_compactions", () => [])
    .on("context_state", () => ({
      session_id: "c1",
      used: 0,
      limit: 32768,
      estimated: false,
      compacting: false,
      pending: false,
      can_compact: true,
      error: null,
    }))
    .on("list_message_page", () => ({ messages: [], actions: [], has_older: false }));
});

async function shown() {
  render(
    <MemoryRouter>
      <ChatPage workspaceId="w" openRequest={null} visible />
    </MemoryRouter>,
  );
  await act(async () => {});
}

const composer = () => screen.getByLabelText("Message") as HTMLTextAreaElement;
const typeAndSend = async (text: string) => {
  fireEvent.change(composer(), { target: { value: text } });
  await act(async () => fireEvent.keyDown(composer(), { key: "Enter" }));
};

describe("the chat view", () => {
  it("switches the new chat to brainstorm for /brainstorm alone and sends nothing", async () => {
    backend.on("list_sessions", () => []);
    await shown();
    await waitFor(() => expect(composer().placeholder).toBe("Message m"));
    await typeAndSend("/Brainstorm");
    expect(backend.called("create_session")).toHaveLength(0);
    expect(screen.getByText(/^Describe your idea\./)).toBeTruthy();
    expect(screen.getByText("Brainstorming")).toBeTruthy();
    expect(composer().value).toBe("");
  });

  it.each([
    {
      name: "a task holding the workspace is named, with the way to the Queue",
      error: failure("busy", "another chat or task is changing this workspace", "workspace_busy"),
      status: "running",
      shown:
        "The task “Fix the build” is changing this workspace. Wait for it, or switch this chat to Plan. Open the Queue",
    },
    {
      name: "a task waiting for approval says so",
      error: failure("busy", "another chat or task is changing this workspace", "workspace_busy"),
      status: "waiting_for_approval",
      shown:
        "The task “Fix the build” is waiting for your approval and holds this workspace. Wait for it, or switch this chat to Plan. Open the Queue",
    },
    {
      name: "another busy error is shown as it is, whatever its words",
      error: failure("busy", "something is changing this workspace"),
      status: "running",
      shown: "something is changing this workspace",
    },
  ])("words a refused send by the error's kind: $name", async ({ error, status, shown: text }) => {
    backend
      .on("list_sessions", () => [chat({ access: "edit", approval: "manual" })])
      .on("send_message", () => Promise.reject(error))
      .on("list_tasks", () => [{ id: "t1", title: "Fix the build", workspace_id: "w", job_type: null, status }]);
    await shown();
    await waitFor(() => expect(composer().placeholder).toBe("Message m"));
    await typeAndSend("change it");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
  });

  it("puts the draft and the defaults back after a failed send from the new-chat state", async () => {
    const busy = failure(
      "busy",
      "another chat or task is changing this workspace; wait for it, or switch this chat to Plan",
      "workspace_busy",
    );
    backend
      .on("list_sessions", () => [])
      .on("create_session", (args) =>
        chat({ id: "new", mode: args.mode as "chat", access: "agent", approval: "manual" }),
      )
      .on("send_message", () => Promise.reject(busy))
      .on("list_messages", () => [])
      .on("delete_session", () => null);
    await shown();
    await waitFor(() => expect(composer().placeholder).toBe("Message m"));
    await typeAndSend("/brainstorm a cache");
    expect(backend.called("create_session")[0]).toMatchObject({ mode: "brainstorm", access: "agent", skills: [] });
    await waitFor(() => expect(composer().value).toBe("/brainstorm a cache"));
    expect(screen.getByRole("alert").textContent).toBe(busy.message);
    expect(backend.called("delete_session")).toEqual([{ sessionId: "new" }]);
    expect(screen.queryByText("Brainstorming")).toBeNull();
  });

  it("sends a stricter approval before the access, and a looser one after it", async () => {
    let stored = chat();
    backend
      .on("list_sessions", () => [stored])
      .on("set_session_access", (a) => (stored = { ...stored, access: a.access as "ask" }))
      .on("set_session_approval", (a) => (stored = { ...stored, approval: a.approval as "plan" }));
    await shown();
    await waitFor(() => expect(screen.getByRole("button", { name: "No files" })).toBeTruthy());
    const order = () => backend.calls.filter((c) => c.command.startsWith("set_session_")).map((c) => c.command);
    fireEvent.click(screen.getByRole("button", { name: "No files" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitemradio", { name: /^Plan/ })));
    expect(order()).toEqual(["set_session_approval", "set_session_access"]);

    // From Plan to Auto asks less often: the access goes first.
    fireEvent.click(screen.getByRole("button", { name: "Plan" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitemradio", { name: /^Auto/ })));
    expect(order().slice(2)).toEqual(["set_session_access", "set_session_approval"]);
    expect(backend.called("set_session_access").at(-1)).toEqual({ sessionId: "c1", access: "agent" });
    expect(screen.getByRole("button", { name: "Auto" })).toBeTruthy();
  });

  it("reads the picked model's window for a new chat's draft only past 8000 characters", async () => {
    backend.on("list_sessions", () => []);
    await shown();
    await waitFor(() => expect(composer().placeholder).toBe("Message m"));
    const reads = () => backend.called("list_models").length;
    const before = reads();
    fireEvent.change(composer(), { target: { value: "a".repeat(8000) } });
    await act(async () => {});
    expect(reads()).toBe(before);
    fireEvent.change(composer(), { target: { value: "😀".repeat(30_000) } });
    await act(async () => {});
    expect(reads()).toBe(before + 1);
    expect(screen.getByText(/^This message is 118 KB and the model's context window holds about 87 KB\./)).toBeTruthy();
  });

  it("holds a long paste whole outside the text area, sends all of it, and clears it", async () => {
    backend
      .on("list_sessions", () => [chat()])
      .on("send_message", () => ({ user: inChat("u"), assistant: inChat("a") }));
    await shown();
    await waitFor(() => expect(composer().placeholder).toBe("Message m"));
    fireEvent.change(composer(), { target: { value: "Review [] please" } });
    composer().setSelectionRange(7, 9);
    const pasted = "line\r\n".repeat(20_000);
    const event = fireEvent.paste(composer(), {
      clipboardData: { getData: (kind: string) => (kind === "text/plain" ? pasted : "") },
    });
    expect(event).toBe(false);
    await act(async () => {});
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    expect(screen.getByText(/^This message is too long to edit here: 98 KB in 20,001 lines\./)).toBeTruthy();
    expect(screen.getByText(/^This message is 98 KB and the model's context window holds about 87 KB\./)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send" })));
    expect(backend.called("send_message")[0].content).toBe(`Review ${"line\n".repeat(20_000)} please`);

    fireEvent.paste(composer(), { clipboardData: { getData: () => "a short paste" } });
    await act(async () => fireEvent.change(composer(), { target: { value: "x".repeat(60_000) } }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Clear message" })));
    expect(composer().value).toBe("");
  });
});

const page = (messages: ChatMessageRecord[], has_older = false, actions: ToolAction[] = []): MessagePage => ({
  messages,
  actions,
  has_older,
});
const inChat = (id: string, over: Partial<ChatMessageRecord> = {}) => messageRecord(id, { session_id: "c1", ...over });
// The page's stream buffer outlives a test: every test streams into message ids of its own.
const delta = (message_id: string, content: string, content_at: number) => ({
  type: "chat_delta" as const,
  session_id: "c1",
  message_id,
  content,
  reasoning: "",
  content_at,
  reasoning_at: 0,
});
const region = () => document.querySelector('[role="status"][aria-live="polite"]') as HTMLElement;
const log = () => screen.getByRole("log") as HTMLElement;

/**
 * jsdom lays nothing out: the log gets a fixed visible height, a content height of `perGroup`
 * pixels per rendered message, and a scroll position the test sets.
 */
function layOut(perGroup: number, visibleHeight: number) {
  const root = log();
  let top = 0;
  Object.defineProperty(root, "clientHeight", { configurable: true, get: () => visibleHeight });
  Object.defineProperty(root, "scrollHeight", {
    configurable: true,
    get: () => root.querySelectorAll(".message-group").length * perGroup,
  });
  Object.defineProperty(root, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (value: number) => {
      top = value;
    },
  });
  return {
    scrollTo(value: number) {
      top = value;
      fireEvent.scroll(root);
    },
    get top() {
      return top;
    },
  };
}

describe("announcements", () => {
  it("announces nothing for the history of an opened chat, then each finished reply in one kept region", async () => {
    const history = page([
      inChat("u1", { role: "user", content: "hi" }),
      inChat("a1", { content: "First answer" }),
      inChat("u2", { role: "user", content: "again" }),
      inChat("a2", { content: "Second answer" }),
      inChat("u3", { role: "user", content: "and?" }),
      inChat("a3", { status: "streaming", content: "Thi" }),
    ]);
    const answer = deferred<MessagePage>();
    backend.on("list_sessions", () => [chat()]).on("list_message_page", () => answer.promise);
    await shown();
    const kept = region();
    await act(async () => answer.resolve(history));
    expect(screen.getByText("First answer")).toBeTruthy();
    expect(region().textContent).toBe("");

    const finished = inChat("a3", { content: "Third   answer\n\nin full" });
    await act(async () => backend.emit({ type: "chat_finished", message: finished }));
    expect(region().textContent).toBe("m replied: Third answer in full");
    expect(region()).toBe(kept);

    // The same text again still changes what the region holds, so it is read again.
    const said = region().firstElementChild;
    await act(async () => backend.emit({ type: "chat_message_started", message: inChat("u4", { role: "user" }) }));
    await act(async () =>
      backend.emit({ type: "chat_finished", message: inChat("a4", { content: "Third answer in full" }) }),
    );
    expect(region().textContent).toBe("m replied: Third answer in full");
    expect(region()).toBe(kept);
    expect(region().firstElementChild).not.toBe(said);
  });
});

describe("sending", () => {
  it("sends normally when the reply it would queue into has just closed", async () => {
    backend
      .on("list_sessions", () => [chat()])
      .on("list_message_page", () => page([inChat("a", { status: "streaming", content: "Working" })]))
      .on("queue_message", () => Promise.reject(failure("not_found", "nothing is running in this chat")))
      .on("send_message", () => ({
        user: inChat("u", { role: "user", content: "next" }),
        assistant: inChat("b", { status: "streaming" }),
      }));
    await shown();
    await waitFor(() => expect(composer().placeholder).toBe("Add a message: the AI reads it at its next step"));
    await typeAndSend("next");
    expect(backend.called("queue_message")).toEqual([{ sessionId: "c1", content: "next" }]);
    expect(backend.called("send_message")).toEqual([{ sessionId: "c1", content: "next" }]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(composer().value).toBe("");
  });
});

describe("a failed send", () => {
  it("is cleared when the connection is back only if it was the lost connection", async () => {
    const sameWords = { ...lost.error };
    for (const [failed, cleared] of [
      [lost.error, true],
      [sameWords, false],
    ] as const) {
      cleanup();
      backend.on("list_sessions", () => [chat()]).on("send_message", () => Promise.reject(failed));
      await shown();
      await waitFor(() => expect(composer().placeholder).toBe("Message m"));
      await typeAndSend("hello");
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(lost.error.message));
      await act(async () => lost.resync.forEach((listener) => listener()));
      expect(screen.queryByRole("alert") === null).toBe(cleared);
    }
  });
});

describe("long user messages", () => {
  it("give only a user message longer than a run its bubble's full width", async () => {
    const cases: Array<[id: string, role: "user" | "assistant", content: string, full: boolean]> = [
      ["short", "user", "hi", false],
      ["one-run", "user", "x".repeat(RUN_UNITS), false],
      ["past-a-run", "user", "x".repeat(RUN_UNITS + 1), true],
      ["pasted-code", "user", "total = compute(value)\n".repeat(5000), true],
      ["long-reply", "assistant", "y ".repeat(RUN_UNITS), false],
    ];
    for (const [id, role, content, full] of cases)
      expect([id, fullWidthMessage(inChat(id, { role, content }))]).toEqual([id, full]);

    // In the page: the log shows its newest messages first, so the short one comes last.
    const shownCases = [cases[3], cases[0]];
    backend
      .on("list_sessions", () => [chat()])
      .on("list_message_page", () => page(shownCases.map(([id, role, content]) => inChat(id, { role, content }))));
    await shown();
    await waitFor(() => expect(document.querySelector('[data-message="pasted-code"]')).toBeTruthy());
    for (const [id, , , full] of shownCases) {
      const bubble = document.querySelector(`[data-message="${id}"] .chat-message`);
      expect([id, bubble?.classList.contains("full-width")]).toEqual([id, full]);
    }
  });
});

describe("scrolling", () => {
  it("stops following on a move up and follows again within 48 px of the end", async () => {
    backend
      .on("list_sessions", () => [chat()])
      .on("list_message_page", () => page([inChat("f", { status: "streaming", content: "x" })]));
    await shown();
    await waitFor(() => expect(screen.getByLabelText("Writing")).toBeTruthy());
    const view = layOut(1000, 400);
    const jump = () => screen.queryByRole("button", { name: "New text below: jump to the end" });
    const frames = () => act(() => new Promise((done) => requestAnimationFrame(() => done(undefined))));
    await frames();
    const toEnd = vi.spyOn(Element.prototype, "scrollIntoView");

    fireEvent.wheel(log(), { deltaY: -40 });
    view.scrollTo(500);
    await act(async () => backend.emit(delta("f", "xy", 0)));
    await frames();
    expect(jump()).toBeTruthy();
    expect(toEnd).not.toHaveBeenCalled();

    // 48 px from the end is not yet "within"; 47 px is.
    view.scrollTo(1000 - 400 - 48);
    expect(jump()).toBeTruthy();
    await act(async () => backend.emit(delta("f", "xyz", 0)));
    await frames();
    expect(toEnd).not.toHaveBeenCalled();
    view.scrollTo(1000 - 400 - 47);
    await act(async () => {});
    expect(jump()).toBeNull();
    await act(async () => backend.emit(delta("f", "xyzw", 0)));
    await frames();
    expect(toEnd).toHaveBeenCalled();
    toEnd.mockRestore();
  });

  it("keeps the visible text in place when an older page comes in above it", async () => {
    const older = deferred<MessagePage>();
    backend
      .on("list_sessions", () => [chat()])
      .on("list_message_page", ({ before }) => (before ? older.promise : page([inChat("b"), inChat("c")], true)));
    await shown();
    const view = layOut(300, 400);
    // The first page was laid out (600 px) and fills the list, so no older page is asked for yet.
    await waitFor(() => expect(screen.getAllByText("", { selector: ".message-group" })).toHaveLength(2));
    fireEvent.wheel(log(), { deltaY: -40 });
    view.scrollTo(100);
    expect(backend.called("list_message_page").at(-1)).toEqual({ sessionId: "c1", before: "b" });
    await act(async () => older.resolve(page([inChat("a", { content: "oldest" })], false)));
    expect(screen.getByText("oldest")).toBeTruthy();
    // The page added 300 px above: the position moved down by as much.
    expect(view.top).toBe(400);
  });

  it("shows an opened chat at its end in the render its page came in, before any frame", async () => {
    const answer = deferred<MessagePage>();
    backend.on("list_sessions", () => [chat()]).on("list_message_page", () => answer.promise);
    await shown();
    const view = layOut(300, 400);
    // No frame runs: what is asked for the next one never comes.
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    await act(async () => answer.resolve(page([inChat("a"), inChat("b"), inChat("c")])));
    expect(log().querySelectorAll(".message-group")).toHaveLength(3);
    expect(view.top).toBe(900);
    frame.mockRestore();
  });

  it("opens a long chat at its newest messages and renders the loaded older ones before reading more", async () => {
    const history = Array.from({ length: 200 }, (_, i) => inChat(`h${100 + i}`, { content: `message ${100 + i}` }));
    backend
      .on("list_sessions", () => [chat()])
      .on("list_message_page", ({ before }) => (before ? new Promise(() => {}) : page(history, true)));
    await shown();
    await waitFor(() => expect(screen.getByText("message 299")).toBeTruthy());
    const groups = () => log().querySelectorAll(".message-group").length;
    expect(groups()).toBe(FIRST_MESSAGES);
    const view = layOut(100, 400);
    // Scrolled up near the top: the loaded messages above are rendered, the position kept.
    fireEvent.wheel(log(), { deltaY: -40 });
    view.scrollTo(50);
    await waitFor(() => expect(groups()).toBe(FIRST_MESSAGES + MORE_MESSAGES));
    expect(view.top).toBe(50 + MORE_MESSAGES * 100);
    expect(backend.called("list_message_page").some((args) => "before" in args)).toBe(false);
    // With every loaded message rendered, the page before them is read.
    for (let i = 0; i < 10 && groups() < 200; i++) await act(async () => view.scrollTo(0));
    expect(screen.getByText("message 100")).toBeTruthy();
    await act(async () => view.scrollTo(0));
    expect(backend.called("list_message_page").at(-1)).toEqual({ sessionId: "c1", before: "h100" });
  });

  it("renders more at once when the newest messages leave too little above the screen to scroll up into", async () => {
    const history = deferred<MessagePage>();
    backend.on("list_sessions", () => [chat()]).on("list_message_page", () => history.promise);
    await shown();
    // Twelve short messages overflow the log by 20 px only.
    layOut(35, 400);
    const all = Array.from({ length: 100 }, (_, i) => inChat(`s${i}`, { content: `short ${i}` }));
    await act(async () => history.resolve(page(all)));
    await waitFor(() => expect(log().querySelectorAll(".message-group")).toHaveLength(FIRST_MESSAGES + MORE_MESSAGES));
  });
});

describe("team cards", () => {
  it("name the jobs a review or a wait is about by their type and files", async () => {
    const card = (id: string, tool: string, summary: string, args: unknown): ToolAction =>
      ({
        id,
        session_id: "c1",
        message_id: "a1",
        tool,
        category: "read",
        summary,
        arguments: JSON.stringify(args),
        preview: null,
        status: "done",
        decision: null,
        result: null,
        error: null,
        provider_id: "p",
        model_id: "m",
        provenance: null,
      }) as ToolAction;
    const actions = [
      card("job-1", "team_delegate", "Delegate summarize_file: calc.py", {
        job_type: "summarize_file",
        instructions: "Sum it up",
        inputs: { files: ["calc.py"] },
      }),
      card("job-2", "team_delegate", "Delegate code_task: a.py, b.py", {
        job_type: "code_task",
        instructions: "Fix it",
        inputs: { files: [{ path: "a.py", start_line: 1, end_line: 9 }], owned_files: ["a.py", "b.py"] },
      }),
      card("r1", "team_review", "Review job-1: accept", { job_id: "job-1", decision: "accept" }),
      card("r2", "team_review", "Review job-2: rework", { job_id: "job-2", decision: "rework", feedback: "x" }),
      card("w1", "team_wait", "Wait for job-1, job-9", { job_ids: ["job-1", "job-9"] }),
      card("r3", "team_review", "Review job-9: reject", { job_id: "job-9", decision: "reject" }),
    ];
    backend
      .on("list_sessions", () => [chat()])
      .on("list_message_page", () => page([inChat("a1", { content: "All finished" })], false, actions))
      .on("team_job_info", () => new Promise(() => {}));
    await shown();
    await screen.findByText("All finished");
    const heads = [...document.querySelectorAll(".action-summary")].map((e) => e.textContent);
    expect(heads).toEqual([
      "Delegate summarize_file: calc.py",
      "Delegate code_task: a.py, b.py",
      "Review summarize_file of calc.py: accept",
      "Review code_task of a.py and b.py: rework",
      "Wait for summarize_file of calc.py, job-9",
      "Review job-9: reject",
    ]);
  });
});
