import { describe, expect, it } from "vitest";
import { taskRecord } from "../../test/records";
import type { Task, TaskEvent } from "../../types";
import {
  autoScrollStep,
  BOARD_FINISHED_PER_WORKSPACE,
  blockedReason,
  boardTasks,
  completionNote,
  doneHeading,
  dropIndex,
  pauseReason,
  queueLists,
  reorderedIds,
  statusLine,
  withOptimisticPositions,
} from "./queueRules";

const until = (at: string) => `in ${at}`;

describe("blockedReason", () => {
  const known = [
    taskRecord("failed", { status: "failed", title: "Build", workspace_id: "other" }),
    taskRecord("paused", { status: "paused", title: "Lint" }),
    taskRecord("done", { status: "completed" }),
  ];
  const now = Date.parse("2026-03-01T00:00:00.000Z");
  it.each([
    [{ depends_on: ["ghost"] }, false, null],
    [{ depends_on: ["done", "failed"] }, false, "Blocked: “Build” did not complete"],
    [{ depends_on: ["paused", "failed"] }, false, "After “Lint”"],
    [{ next_attempt_at: "2026-03-01T00:00:10.000Z" }, false, "Retrying in 2026-03-01T00:00:10.000Z"],
    [{ next_attempt_at: "2026-02-01T00:00:10.000Z" }, false, null],
    [{ provider_id: null }, false, "Its model server was deleted"],
    [{ provider_id: null }, true, null],
  ] as const)("%j with leader %s", (over, leader, text) => {
    const reason = blockedReason(taskRecord("t", over as Partial<Task>), known, leader, now, until);
    expect(reason?.text ?? null).toBe(text);
  });
});

describe("statusLine", () => {
  const base = { loadFailed: false, loaded: true, queued: 2, ready: 1, busy: false as const, leaderName: null };
  it.each([
    [{ loadFailed: true, loaded: false }, "idle", "Unknown: the queue could not be loaded."],
    [{ loaded: false }, "idle", "Loading the queue…"],
    [{ queued: 0 }, "idle", "Nothing queued."],
    [{ ready: 0 }, "idle", "The queued tasks wait for other tasks or a retry."],
    [{ busy: "unknown" }, "idle", "Unknown: could not ask whether this workspace is busy."],
    [
      { busy: true, leaderName: "Boss (qwen)" },
      "warn",
      "Waiting: the leader (Boss (qwen)) is replying in this workspace. The next task starts when it's done.",
    ],
    [{ busy: true }, "warn", "Waiting: a chat is replying in this workspace. The next task starts when it's done."],
    [{}, "live", "Starting the next task…"],
  ] as const)("%j", (over, tone, text) => {
    expect(statusLine({ ...base, ...over })).toEqual({ tone, text });
  });
});

describe("reordering", () => {
  const ids = ["a", "b", "c", "d"];
  it.each([
    ["b", 0, ["b", "a", "c", "d"]],
    ["a", 2, ["b", "a", "c", "d"]], // moving down lands before the row at `to`
    ["c", 2 + 2, ["a", "b", "d", "c"]], // Move down on the second-to-last row reaches the end
    ["d", 3 - 1, ["a", "b", "d", "c"]], // Move up
    ["b", 1, null], // its own place
    ["b", 2, null], // right after itself
  ] as const)("%s to %i", (id, to, order) => {
    expect(reorderedIds(ids, id, to)).toEqual(order);
  });

  it("hands the queued tasks their slots in the new order", () => {
    const tasks = [
      taskRecord("a", { position: 7 }),
      taskRecord("b", { position: 3 }),
      taskRecord("c", { position: 12 }),
      taskRecord("x", { position: 5, status: "paused" }),
    ];
    const moved = withOptimisticPositions(tasks, ["c", "a", "b"]);
    expect(moved.map((t) => [t.id, t.position])).toEqual([
      ["a", 7],
      ["b", 12],
      ["c", 3],
      ["x", 5],
    ]);
  });

  it("drops below the pinned rows and after the last row", () => {
    const rows = [0, 40, 80].map((top) => ({ top, height: 40 }));
    expect(dropIndex(10, rows, 0)).toBe(0);
    expect(dropIndex(10, rows, 1)).toBe(1);
    expect(dropIndex(65, rows, 0)).toBe(2);
    expect(dropIndex(500, rows, 0)).toBe(3);
  });

  it("scrolls near the band's edges, faster nearer the edge", () => {
    expect(autoScrollStep(0, 0, 600)).toBe(-14);
    expect(autoScrollStep(28, 0, 600)).toBe(-7);
    expect(autoScrollStep(300, 0, 600)).toBe(0);
    expect(autoScrollStep(545, 0, 600)).toBe(1);
    expect(autoScrollStep(600, 0, 600)).toBe(14);
    expect(autoScrollStep(10, 0, 60)).toBe(-7); // the zone is a third of a short band
    expect(autoScrollStep(0, 0, 0)).toBe(0);
  });
});

describe("lists", () => {
  it("keeps the workspace's own tasks, jobs left out, done newest first", () => {
    const lists = queueLists(
      [
        taskRecord("late", { position: 5 }),
        taskRecord("pinned", { position: 9, pinned: true }),
        taskRecord("job", { job_type: "review_diff" }),
        taskRecord("elsewhere", { workspace_id: "v" }),
        taskRecord("old", { status: "failed", finished_at: "2026-01-01T00:00:00.000Z" }),
        taskRecord("new", { status: "completed", finished_at: "2026-02-01T00:00:00.000Z" }),
        taskRecord("open", { status: "running" }),
      ],
      "w",
    );
    expect(lists.upNext.map((t) => t.id)).toEqual(["pinned", "late"]);
    expect(lists.done.map((t) => t.id)).toEqual(["new", "old"]);
    expect(lists.now.map((t) => t.id)).toEqual(["open"]);
  });

  it("adds what a completion noted besides completing", () => {
    const event = (to_status: TaskEvent["to_status"], note: string | null): TaskEvent => ({
      task_id: "t",
      from_status: "running",
      to_status,
      note,
      at: "x",
    });
    expect(
      completionNote([event("completed", "completed; the pause came after its last step, so it finished instead")]),
    ).toBe("The pause came after its last step, so it finished instead.");
    expect(completionNote([event("completed", "completed")])).toBeNull();
    expect(completionNote([event("completed", null)])).toBeNull();
    expect(
      completionNote([event("paused", "completed; x"), event("queued", "retry requested by the user")]),
    ).toBeNull();
  });

  it("shows a pause's reason unless the user paused it", () => {
    const event = (note: string | null): TaskEvent => ({
      task_id: "t",
      from_status: "running",
      to_status: "paused",
      note,
      at: "x",
    });
    expect(pauseReason([event("stopped at the step limit; resume to continue")])).toBe(
      "stopped at the step limit; resume to continue",
    );
    expect(pauseReason([event("the model returned nothing"), event("paused by the user")])).toBeNull();
    expect(pauseReason([event("paused between steps")])).toBeNull();
    expect(pauseReason([event(null)])).toBeNull();
    expect(doneHeading(99)).toBe("Done (99)");
    expect(doneHeading(100)).toBe("Done (the latest 100)");
  });
});

describe("boardTasks", () => {
  const at = (second: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, second)).toISOString();
  const done = (id: string, second: number, over: Partial<Task> = {}) =>
    taskRecord(id, { status: "completed", finished_at: at(second), position: second, ...over });
  const cap = BOARD_FINISHED_PER_WORKSPACE;
  const full = (workspace: string) =>
    Array.from({ length: cap }, (_, i) => done(`${workspace}${i}`, i + 1, { workspace_id: workspace }));
  const ids = (tasks: Task[]) => tasks.map((t) => t.id);

  it("keeps the newest finished tasks of each workspace, and what unfinished tasks wait for", () => {
    const cases: Array<{ name: string; tasks: Task[]; dropped: string[] }> = [
      { name: "at the limit nothing goes", tasks: full("w"), dropped: [] },
      { name: "one past it drops the oldest", tasks: [...full("w"), done("new", 500)], dropped: ["w0"] },
      {
        name: "each workspace has its own limit",
        tasks: [...full("w"), ...full("v"), done("new", 500, { workspace_id: "v" })],
        dropped: ["v0"],
      },
      {
        name: "a tie drops the earlier position",
        tasks: [...full("w"), done("a", 1, { position: 0 })],
        dropped: ["a"],
      },
      { name: "a tie keeps the later position", tasks: [...full("w"), done("a", 1, { position: 5 })], dropped: ["w0"] },
      {
        name: "a task an unfinished one depends on stays",
        tasks: [...full("w"), done("new", 500), taskRecord("next", { depends_on: ["w0"] })],
        dropped: [],
      },
      {
        name: "finished delegated jobs are not on the board unless waited for",
        tasks: [done("job", 5, { job_type: "summarize_file" }), taskRecord("q")],
        dropped: ["job"],
      },
      {
        name: "unfinished tasks all stay",
        tasks: Array.from({ length: cap + 5 }, (_, i) => taskRecord(`q${i}`)),
        dropped: [],
      },
    ];
    for (const c of cases) {
      const expected = ids(c.tasks).filter((id) => !c.dropped.includes(id));
      expect(ids(boardTasks(c.tasks)), c.name).toEqual(expected);
    }
  });
});
