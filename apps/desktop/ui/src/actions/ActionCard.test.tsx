// @vitest-environment jsdom
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred, failure } from "../test/backend";
import type { ActionPreview, TeamJobInfo, ToolAction } from "../types";
import { ActionCard, DelegatedInfo, JobResult, jobInfoFinal, useJobInfo } from "./ActionCard";

vi.mock("../state/AppProvider", () => ({ useApp: () => ({ settings: { expand_auto_applied: false } }) }));

const write = (over: Partial<ToolAction> = {}): ToolAction =>
  ({
    id: "t1",
    session_id: "s",
    message_id: "m",
    call_id: "c",
    tool: "write_file",
    category: "write",
    summary: "Write src/a.txt",
    arguments: "{}",
    preview: {
      kind: "patch",
      files: [
        {
          path: "src/a.txt",
          is_new: false,
          diff: "@@ -1 +1 @@\n-a\n+b\n",
          additions: 1,
          deletions: 1,
          read_only: true,
        },
      ],
    },
    status: "awaiting_approval",
    decision: null,
    result: null,
    error: null,
    created_at: "",
    finished_at: null,
    provider_id: "p",
    model_id: "qwen",
    provenance: null,
    ...over,
  }) as ToolAction;

const info = (over: Partial<TeamJobInfo> = {}): TeamJobInfo => ({
  status: "completed",
  decision: null,
  tries: 1,
  reworkable: false,
  waiting_for: null,
  owned_files: [],
  direct: false,
  changed_files: [],
  direct_note: null,
  overran: false,
  failed_tests: false,
  ...over,
});

beforeEach(() => {
  backend.reset();
  backend.on("model_profiles", () => [{ provider_id: "p", model_id: "qwen", nickname: "Ada" }]);
});

describe("an action card", () => {
  it("shows a waiting patch with its buttons, and a refused decision under the card", async () => {
    backend.on("decide_action", () =>
      Promise.reject(failure("invalid_input", "this action is no longer waiting for approval")),
    );
    render(<ActionCard action={write()} replying />);
    expect(screen.getByText("Waiting for you")).toBeTruthy();
    expect(screen.getByText("read-only").getAttribute("title")).toBe(
      "This file is read-only, so applying is refused: make it writable first",
    );
    expect(screen.getByText("Only this action is approved; the next one will ask again.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Decline/ })));
    expect(backend.called("decide_action")).toEqual([{ actionId: "t1", approve: false }]);
    expect(screen.getByRole("alert").textContent).toBe("this action is no longer waiting for approval");
    expect(screen.getByRole("button", { name: /Apply change/ }).hasAttribute("disabled")).toBe(false);
  });

  it("folds when an automatic decision arrives, unless the user opened or closed it", () => {
    const { rerender, container } = render(<ActionCard action={write({ status: "running" })} />);
    expect(container.querySelector(".action-body")).not.toBeNull();
    rerender(<ActionCard action={write({ status: "done", decision: "auto" })} />);
    expect(container.querySelector(".action-body")).toBeNull();
    expect(screen.getByText("Applied automatically · Auto")).toBeTruthy();

    // A card the user closed and opened again stays open when its decision comes in.
    const touched = render(<ActionCard action={write({ id: "t2", status: "running" })} />);
    const head = touched.container.querySelector(".action-head") as HTMLElement;
    fireEvent.click(head);
    fireEvent.click(head);
    touched.rerender(<ActionCard action={write({ id: "t2", status: "done", decision: "accept_edits" })} />);
    expect(touched.container.querySelector(".action-body")).not.toBeNull();
    expect(head.getAttribute("title")).toBe("Hide details");
  });

  it("writes a command line with its folder and the reason it reaches outside", () => {
    render(
      <ActionCard
        action={write({
          category: "execute",
          status: "running",
          preview: { kind: "command", program: "rm", args: ["-rf", "my dir"], cwd: "build", outside: "it names /tmp" },
        })}
      />,
    );
    expect(screen.getByText("in build: rm -rf 'my dir'")).toBeTruthy();
    expect(screen.getByText("Reaches outside the project: it names /tmp")).toBeTruthy();
    expect(screen.getByText("Requested by Ada (qwen)")).toBeTruthy();
    expect(screen.queryByText("sandboxed")).toBeNull();
  });

  it("says why an action cut off by a restart never finished", () => {
    const note = "Praxle stopped before this finished. Check the workspace before trying again.";
    const command: ActionPreview = { kind: "command", program: "make", args: [], cwd: "." };
    const { rerender } = render(
      <ActionCard
        action={write({ category: "execute", status: "interrupted", decision: "approved", preview: command })}
      />,
    );
    expect(screen.getByText("Interrupted")).toBeTruthy();
    expect(screen.getByText(note)).toBeTruthy();
    rerender(
      <ActionCard action={write({ category: "execute", status: "failed", error: "exit code 2", preview: command })} />,
    );
    expect(screen.queryByText(note)).toBeNull();
  });

  it("marks a command that ran inside the sandbox", () => {
    render(
      <ActionCard
        action={write({
          category: "execute",
          status: "done",
          decision: "bypass",
          preview: { kind: "command", program: "make", args: [], cwd: "", sandboxed: true },
        })}
      />,
    );
    expect(screen.getByText("sandboxed").getAttribute("title")).toMatch(
      /^Ran without asking inside the project sandbox/,
    );
  });
});

describe("a delegated job", () => {
  it("asks for the job info once per burst of team events, until it is final", async () => {
    vi.useFakeTimers();
    try {
      backend.on("team_job_info", () => info({ status: "running" }));
      const { result } = renderHook(() => useJobInfo("job", true));
      await act(async () => {});
      expect(backend.called("team_job_info")).toHaveLength(1);
      act(() => {
        for (let i = 0; i < 5; i++) backend.emit({ type: "team_changed" });
      });
      await act(async () => vi.advanceTimersByTime(300));
      expect(backend.called("team_job_info")).toHaveLength(2);
      backend.on("team_job_info", () => info({ decision: "rejected" }));
      act(() => backend.emit({ type: "team_changed" }));
      await act(async () => vi.advanceTimersByTime(300));
      expect(result.current?.decision).toBe("rejected");
      act(() => backend.emit({ type: "team_changed" }));
      await act(async () => vi.advanceTimersByTime(300));
      expect(backend.called("team_job_info")).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("is final once decided and done, unless an accepted job's chat still replies", () => {
    expect(jobInfoFinal(info({ decision: "accepted" }), true)).toBe(false);
    expect(jobInfoFinal(info({ decision: "accepted" }), false)).toBe(true);
    expect(jobInfoFinal(info({ decision: "accepted", failed_tests: true }), true)).toBe(true);
    expect(jobInfoFinal(info({ decision: "rejected", status: "running" }), false)).toBe(false);
  });

  it("shows why a job did not run directly on the folded card, once, and inside when opened", async () => {
    const note = "file changes in this chat need the user's approval, or are off";
    backend.on("team_job_info", () => info({ direct_note: note }));
    const delegation = write({
      tool: "team_delegate",
      category: "read",
      summary: "Delegate code_task",
      preview: null,
      status: "done",
      decision: "auto",
    });
    const { container } = render(<ActionCard action={delegation} />);
    await act(async () => {});
    const shown = () =>
      [...container.querySelectorAll("p")].filter((p) => p.textContent === `Not run directly: ${note}.`);
    expect(container.querySelector(".action-card")?.classList.contains("folded")).toBe(true);
    expect(shown()).toHaveLength(1);
    fireEvent.click(container.querySelector(".action-head") as HTMLElement);
    expect(shown()).toHaveLength(1);
  });

  it("shows its facts and one outcome badge", () => {
    const { container, rerender } = render(
      <DelegatedInfo info={info({ reworkable: true, tries: 2, status: "running", owned_files: ["a.rs", "b.rs"] })} />,
    );
    expect(container.textContent).toContain("Files: a.rs, b.rs");
    expect(container.textContent).toContain("Try 2 of 2");
    expect(container.querySelector(".badge")?.textContent).toBe("Sent back");
    rerender(
      <DelegatedInfo info={info({ direct: true, decision: "unreviewed", changed_files: ["a.rs"], overran: true })} />,
    );
    expect(container.textContent).toContain("The change is in your project, and the leader never reviewed it.");
    expect([...container.querySelectorAll(".badge")].map((b) => b.textContent)).toEqual([
      "Changed files directly",
      "Ran past its limit",
      "Not reviewed",
    ]);
  });
});

describe("a delegated job's result", () => {
  it("is read once the action settled, again when a status changes, and shows a diff result folded", async () => {
    const diff = "--- a/a.rs\n+++ b/a.rs\n@@ -1 +1 @@\n-old\n+new\n";
    backend.on("team_job_result", () =>
      JSON.stringify({ diff, notes: "Renamed the helper.", files: ["a.rs", "b.rs"] }),
    );
    const { container, rerender } = render(<JobResult jobId="j" status="running" jobStatus="running" />);
    await act(async () => {});
    expect(backend.called("team_job_result")).toHaveLength(0);
    expect(container.textContent).toBe("");

    rerender(<JobResult jobId="j" status="done" jobStatus="running" />);
    await act(async () => {});
    expect(backend.called("team_job_result")).toEqual([{ jobId: "j" }]);
    expect(container.querySelector("p")?.textContent).toBe("Renamed the helper.");
    const fold = container.querySelector("details") as HTMLDetailsElement;
    expect(fold.open).toBe(false);
    expect(fold.querySelector("summary")?.textContent).toBe("Show what changed (2 files)");
    expect(fold.textContent).toContain("new");

    rerender(<JobResult jobId="j" status="done" jobStatus="completed" />);
    await act(async () => {});
    expect(backend.called("team_job_result")).toHaveLength(2);
  });

  it.each([
    ["a diff with one file", JSON.stringify({ diff: "", files: ["a.rs"] }), "Show what changed (1 file)"],
    ["a diff without a file list", JSON.stringify({ diff: "" }), "Show what changed"],
    ["any other result", JSON.stringify({ summary: "ok", lines: 3 }), '{\n  "summary": "ok",\n  "lines": 3\n}'],
    ["text that is no JSON", "plain words", ""],
  ])("shows %s as it should", async (_case, answer, shown) => {
    backend.on("team_job_result", () => answer);
    const { container } = render(<JobResult jobId="j" status="failed" jobStatus="failed" />);
    await act(async () => {});
    expect((container.querySelector("summary") ?? container).textContent).toBe(shown);
  });

  it("shows nothing when the result cannot be read, and drops an answer after a newer request", async () => {
    backend.on("team_job_result", () => Promise.reject(failure("not_found", "no such job")));
    const { container, rerender } = render(<JobResult jobId="j" status="done" jobStatus="completed" />);
    await act(async () => {});
    expect(container.textContent).toBe("");

    const slow = deferred<string>();
    backend.on("team_job_result", ({ jobId }) => (jobId === "old" ? slow.promise : JSON.stringify("newer")));
    rerender(<JobResult jobId="old" status="done" jobStatus="completed" />);
    rerender(<JobResult jobId="new" status="done" jobStatus="completed" />);
    await act(async () => {});
    await act(async () => slow.resolve(JSON.stringify("older")));
    expect(container.textContent).toBe('"newer"');
  });
});
