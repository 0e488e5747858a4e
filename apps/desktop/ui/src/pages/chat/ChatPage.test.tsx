// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, failure } from "../../test/backend";
import type { ChatSession } from "../../types";
import { ChatPage } from "./ChatPage";

vi.mock("../../state/AppProvider", () => ({
  useApp: () => ({
    providers: [{ id: "p", name: "Local", kind: "open_ai_compatible", base_url: "", scope: "loopback", has_api_key: false }],
    settings: { expand_auto_applied: false },
  }),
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
    .on("context_state", () => ({ session_id: "c1", used: 0, limit: 32768, estimated: false, compacting: false, pending: false, can_compact: true, error: null }))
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

  it("puts the draft and the defaults back after a failed send from the new-chat state", async () => {
    const busy = failure("busy", "another chat or task is changing this workspace; wait for it, or switch this chat to Plan");
    backend
      .on("list_sessions", () => [])
      .on("create_session", (args) => chat({ id: "new", mode: args.mode as "chat", access: "agent", approval: "manual" }))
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
    backend
      .on("list_sessions", () => [chat()])
      .on("set_session_access", (a) => chat({ access: a.access as "ask" }))
      .on("set_session_approval", (a) => chat({ approval: a.approval as "plan", access: "ask" }));
    await shown();
    await waitFor(() => expect(screen.getByRole("button", { name: "No files" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "No files" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitemradio", { name: /^Plan/ })));
    const order = backend.calls.filter((c) => c.command.startsWith("set_session_")).map((c) => c.command);
    expect(order).toEqual(["set_session_approval", "set_session_access"]);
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
});
