// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../../test/backend";
import { taskRecord } from "../../test/records";
import type { Provider, Task, ToolAction, Workspace } from "../../types";
import { QueueView } from "./QueuePage";

const resync = vi.hoisted(() => ({ listeners: new Set<() => void>() }));
vi.mock("../../api", async (original) => ({
  ...(await original<typeof import("../../api")>()),
  onResync: (listener: () => void) => {
    resync.listeners.add(listener);
    return () => resync.listeners.delete(listener);
  },
}));
// The card's own behaviour is tested with it; here only which actions a task shows.
vi.mock("../../actions/ActionCard", () => ({
  ActionCard: ({ action }: { action: ToolAction }) => <div data-testid="action">{action.id}</div>,
}));

const workspace = { id: "w", name: "shop" } as Workspace;
const providers = [{ id: "p" } as Provider];
const action = (id: string, session: string, status: ToolAction["status"] = "awaiting_approval") =>
  ({ id, session_id: session, status }) as ToolAction;

let tasks: Task[];
beforeEach(() => {
  backend.reset();
  resync.listeners.clear();
  tasks = [];
  backend.on("list_tasks", () => tasks);
  backend.on("workspace_busy", () => false);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function show() {
  return render(
    <MemoryRouter>
      <QueueView workspace={workspace} providers={providers} openWorkspace={async () => workspace} />
    </MemoryRouter>,
  );
}

describe("QueueView", () => {
  it("replays the events that arrive while the list loads onto its answer", async () => {
    const answer = deferred<Task[]>();
    backend.on("list_tasks", () => answer.promise);
    show();
    await act(async () => backend.emit({ type: "task_updated", task: taskRecord("late", { title: "Late one" }) }));
    await act(async () => answer.resolve([taskRecord("old", { title: "Old one" })]));
    expect(await screen.findByText("Late one")).toBeTruthy();
    expect(screen.getByText("Old one")).toBeTruthy();
    expect(screen.getByText("Up next (2)")).toBeTruthy();
  });

  it("asks once per waiting chat, keeps a failed chat asked, and starts over on a resync", async () => {
    tasks = [
      taskRecord("a", { status: "waiting_for_approval", session_id: "s1", title: "A" }),
      taskRecord("b", { status: "waiting_for_approval", session_id: "s2", title: "B", workspace_id: "w" }),
    ];
    backend.on("list_actions", ({ sessionId }) =>
      sessionId === "s2" ? Promise.reject(failure("storage", "disk")) : [action("x", "s1"), action("y", "s1", "done")],
    );
    show();
    expect(await screen.findByText("x")).toBeTruthy();
    expect(screen.queryByText("y")).toBeNull();
    expect(await screen.findByText("Could not load what this task is waiting for: disk")).toBeTruthy();
    await act(async () => backend.emit({ type: "tool_action_updated", action: action("z", "s1") }));
    await act(async () => backend.emit({ type: "tool_action_updated", action: action("x", "s1", "done") }));
    expect(screen.getAllByTestId("action").map((e) => e.textContent)).toEqual(["z"]);
    expect(backend.called("list_actions").map((a) => a.sessionId)).toEqual(["s1", "s2"]);

    const loads = backend.called("list_tasks").length;
    await act(async () => [...resync.listeners].forEach((listener) => listener()));
    await waitFor(() => expect(backend.called("list_actions")).toHaveLength(4));
    expect(backend.called("list_tasks").length).toBeGreaterThan(loads);
  });

  it("polls whether the workspace is busy only while a task waits and nothing runs", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    tasks = [taskRecord("q", { title: "Queued" })];
    let busy = true;
    backend.on("workspace_busy", () => busy);
    show();
    expect(
      await screen.findByText("Waiting: a chat is replying in this workspace. The next task starts when it's done."),
    ).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(4000));
    expect(backend.called("workspace_busy")).toHaveLength(3);
    busy = false;
    backend.on("workspace_busy", () => Promise.reject(failure("internal", "x")));
    await act(async () => vi.advanceTimersByTime(2000));
    expect(screen.getByText("Unknown: could not ask whether this workspace is busy.")).toBeTruthy();
    await act(async () => backend.emit({ type: "task_updated", task: { ...tasks[0], status: "running" } }));
    const asked = backend.called("workspace_busy").length;
    await act(async () => vi.advanceTimersByTime(6000));
    expect(backend.called("workspace_busy")).toHaveLength(asked);
    expect(screen.queryByRole("status", { name: /Starting/ })).toBeNull();
  });

  it("drops a dragged row where the pointer let go, however fast its events come", async () => {
    tasks = [
      taskRecord("a", { position: 1, title: "A" }),
      taskRecord("b", { position: 2, title: "B" }),
      taskRecord("c", { position: 3, title: "C" }),
    ];
    backend.on("reorder_tasks", () => tasks);
    show();
    await screen.findByText("C");
    // Each row 40 px high, one below the other.
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const rows = [...document.querySelectorAll(".up-next > li")];
      const top = 40 * Math.max(0, rows.indexOf(this.closest(".up-next > li") as Element));
      return { top, height: 40, bottom: top + 40, left: 0, right: 100, width: 100, x: 0, y: top } as DOMRect;
    });
    // jsdom has no pointer events; a mouse event with the pointer's id stands in.
    if (!("PointerEvent" in window)) {
      class PointerEvent extends MouseEvent {
        pointerId: number;
        constructor(type: string, init: PointerEventInit = {}) {
          super(type, init);
          this.pointerId = init.pointerId ?? 0;
        }
      }
      vi.stubGlobal("PointerEvent", PointerEvent);
    }
    const handle = document.querySelectorAll(".up-next > li")[2].querySelector(".drag-handle") as HTMLElement;
    // Down, a move onto the first row and up, all before the page renders again.
    act(() => {
      fireEvent.pointerDown(handle, { button: 0, pointerId: 1, clientY: 100 });
      fireEvent.pointerMove(handle, { pointerId: 1, clientY: 50 });
      fireEvent.pointerMove(handle, { pointerId: 1, clientY: 4 });
      fireEvent.pointerUp(handle, { pointerId: 1, clientY: 4 });
    });
    expect(backend.called("reorder_tasks")).toEqual([{ workspaceId: "w", ids: ["c", "a", "b"] }]);
  });

  it("moves a row down by index + 2 with optimistic positions and reloads when that fails", async () => {
    tasks = [
      taskRecord("a", { position: 3, title: "A" }),
      taskRecord("b", { position: 7, title: "B" }),
      taskRecord("c", { position: 9, title: "C" }),
    ];
    const answer = deferred<Task[]>();
    backend.on("reorder_tasks", () => answer.promise);
    show();
    fireEvent.click(await screen.findByRole("button", { name: "More for A" }));
    const loads = backend.called("list_tasks").length;
    fireEvent.click(screen.getByText("Move down"));
    expect(backend.called("reorder_tasks")).toEqual([{ workspaceId: "w", ids: ["b", "a", "c"] }]);
    const titles = () => [...document.querySelectorAll(".up-next .queue-row-title")].map((e) => e.textContent);
    expect(titles()).toEqual(["B", "A", "C"]);
    await act(async () => answer.reject(failure("storage", "locked")));
    expect(await screen.findByText("locked")).toBeTruthy();
    await waitFor(() => expect(titles()).toEqual(["A", "B", "C"]));
    expect(backend.called("list_tasks")).toHaveLength(loads + 1);
  });

  it("asks for a model before adding without a leader", async () => {
    localStorage.removeItem("praxle.lastModel");
    show();
    const box = await screen.findByRole("textbox", { name: "New task" });
    fireEvent.change(box, { target: { value: "Fix it" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(await screen.findByText("Pick a model under More options.")).toBeTruthy();
    expect(backend.called("create_task")).toHaveLength(0);
  });

  it("adds with Enter once however often it is pressed, then clears the text", async () => {
    localStorage.setItem("praxle.lastModel", JSON.stringify({ providerId: "p", modelId: "m" }));
    const created = deferred<Task>();
    backend.on("create_task", () => created.promise);
    show();
    const box = (await screen.findByRole("textbox", { name: "New task" })) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "Fix it" } });
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    await act(async () => {});
    expect(backend.called("create_task")).toEqual([
      {
        input: {
          workspace_id: "w",
          title: "",
          prompt: "Fix it",
          provider_id: "p",
          model_id: "m",
          access: "agent",
          approval: "manual",
          priority: 50,
          depends_on: [],
          draft: false,
          branch: null,
        },
      },
    ]);
    await act(async () => created.resolve(taskRecord("new")));
    expect(box.value).toBe("");
    localStorage.removeItem("praxle.lastModel");
  });

  it("frees the field at once: a task typed meanwhile goes in after the one before, a failed one comes back", async () => {
    localStorage.setItem("praxle.lastModel", JSON.stringify({ providerId: "p", modelId: "m" }));
    const answers = [deferred<Task>(), deferred<Task>()];
    backend.on("create_task", () => answers[backend.called("create_task").length - 1].promise);
    show();
    const box = (await screen.findByRole("textbox", { name: "New task" })) as HTMLTextAreaElement;
    const enter = (text: string) => {
      fireEvent.change(box, { target: { value: text } });
      fireEvent.keyDown(box, { key: "Enter" });
    };
    const prompts = () => backend.called("create_task").map((call) => call.input.prompt);
    enter("Second");
    expect(box.value).toBe("");
    enter("Third");
    expect(box.value).toBe("");
    await act(async () => {});
    expect(prompts()).toEqual(["Second"]);
    await act(async () => answers[0].resolve(taskRecord("second")));
    expect(prompts()).toEqual(["Second", "Third"]);
    fireEvent.change(box, { target: { value: "Fourth" } });
    await act(async () => answers[1].reject(failure("storage", "locked")));
    expect(await screen.findByText("locked")).toBeTruthy();
    expect(box.value).toBe("Third\nFourth");
    localStorage.removeItem("praxle.lastModel");
  });

  it("says on an open Done list what a completion noted, reading events only once it is open", async () => {
    tasks = [
      taskRecord("late", { status: "completed", title: "One step", finished_at: "2026-01-01T00:00:01Z" }),
      taskRecord("plain", { status: "completed", title: "Plain", finished_at: "2026-01-01T00:00:02Z" }),
    ];
    const note = (id: string) =>
      id === "late" ? "completed; the pause came after its last step, so it finished instead" : "completed";
    backend.on("task_events", ({ id }) => [
      { task_id: id, from_status: "running", to_status: "completed", note: note(String(id)), at: "x" },
    ]);
    const { container } = show();
    await screen.findByText("One step");
    expect(backend.called("task_events")).toEqual([]);
    const details = container.querySelector("details.queue-done") as HTMLDetailsElement;
    await act(async () => {
      details.open = true;
      details.dispatchEvent(new Event("toggle"));
    });
    expect(await screen.findByText("The pause came after its last step, so it finished instead.")).toBeTruthy();
    expect(container.querySelectorAll(".queue-row-reason")).toHaveLength(1);
  });

  it("pins one row of the workspace and shows a pause in progress on the running card", async () => {
    tasks = [
      taskRecord("run", { status: "running", title: "Running one", started_at: new Date().toISOString() }),
      taskRecord("a", { pinned: true, title: "A", position: 1 }),
      taskRecord("b", { title: "B", position: 2 }),
    ];
    backend.on("pin_task", ({ id }) => ({ ...tasks[2], id, pinned: true }));
    backend.on("pause_task", () => tasks[0]);
    show();
    fireEvent.click(await screen.findByRole("button", { name: "Pin B to run next" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Unpin B" })).toBeTruthy());
    expect(screen.getByRole("button", { name: "Pin A to run next" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(await screen.findByRole("button", { name: "Pausing…" })).toHaveProperty("disabled", true);
    expect(screen.getByText("Pausing after this step.")).toBeTruthy();
  });

  it("never counts past the finished tasks the board keeps while quick tasks finish", async () => {
    const at = (second: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, second)).toISOString();
    tasks = Array.from({ length: 98 }, (_, i) =>
      taskRecord(`old${i}`, { title: `Old ${i}`, status: "completed", finished_at: at(i), position: i }),
    );
    show();
    expect(await screen.findByText("Done (98)")).toBeTruthy();
    const headings: string[] = [];
    for (let i = 0; i < 4; i++) {
      const task = taskRecord(`new${i}`, { title: `New ${i}`, position: 100 + i, status: "running" });
      await act(async () => backend.emit({ type: "task_updated", task }));
      await act(async () =>
        backend.emit({ type: "task_updated", task: { ...task, status: "completed", finished_at: at(100 + i) } }),
      );
      headings.push(screen.getByText(/^Done \(/).textContent ?? "");
    }
    expect(headings).toEqual(["Done (99)", "Done (the latest 100)", "Done (the latest 100)", "Done (the latest 100)"]);
    expect(screen.getByText("New 3")).toBeTruthy();
    expect(screen.getByText("Old 2")).toBeTruthy();
    expect(screen.queryByText("Old 1")).toBeNull();
    expect(screen.queryByText("Old 0")).toBeNull();
  });

  it("counts the latest hundred done tasks and deletes only completed ones on Remove", async () => {
    tasks = Array.from({ length: 100 }, (_, i) =>
      taskRecord(`t${i}`, { status: i < 2 ? "failed" : "completed", finished_at: `2026-01-01T00:00:${i}Z` }),
    );
    backend.on("delete_task", () => null);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    show();
    expect(await screen.findByText("Done (the latest 100)")).toBeTruthy();
    fireEvent.click(screen.getByText("Remove completed tasks"));
    await waitFor(() => expect(backend.called("delete_task")).toHaveLength(98));
    expect(backend.called("delete_task").map((a) => a.id)).not.toContain("t0");
  });
});
