// The Queue page's rules: which tasks it lists where, why a queued task waits, the status line,
// the order arithmetic of reordering, the drop target and the auto-scroll step of a drag.
import type { Task, TaskEvent, TaskStatus } from "../../types";

export const BUSY_POLL_MS = 2000;
export const NEW_TASK_PRIORITY = 50;
/** The finished tasks (delegated jobs left out) the back end keeps on the board of each workspace. */
export const BOARD_FINISHED_PER_WORKSPACE = 100;
/** The done heading says "the latest" once the list may be cut at the board's limit. */
export const DONE_LATEST_AT = BOARD_FINISHED_PER_WORKSPACE;
export const SCROLL_EDGE_PX = 56;
export const SCROLL_STEP_PX = 14;

export const STATUS_LABELS: Record<TaskStatus, string> = {
  draft: "Draft",
  queued: "Queued",
  running: "Running",
  waiting_for_approval: "Waiting for you",
  paused: "Paused",
  completed: "Completed",
  failed: "Failed",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
};

const FINISHED: ReadonlySet<TaskStatus> = new Set(["completed", "failed", "cancelled", "interrupted"]);
const STOPPED: ReadonlySet<TaskStatus> = new Set(["failed", "cancelled", "interrupted"]);

export function isFinished(status: TaskStatus): boolean {
  return FINISHED.has(status);
}

function queueOrder(a: Task, b: Task): number {
  if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
  return a.position - b.position;
}

export interface QueueLists {
  all: Task[];
  now: Task[];
  upNext: Task[];
  pausedAndDrafts: Task[];
  done: Task[];
}

/** The active workspace's tasks (delegated jobs left out) in the page's lists. */
export function queueLists(tasks: Task[], workspaceId: string | null | undefined): QueueLists {
  const all = tasks.filter((t) => t.workspace_id === workspaceId && !t.job_type).sort(queueOrder);
  const text = (value: string | null) => value ?? "";
  return {
    all,
    now: all.filter((t) => t.status === "running" || t.status === "waiting_for_approval"),
    upNext: all.filter((t) => t.status === "queued"),
    pausedAndDrafts: all.filter((t) => t.status === "paused" || t.status === "draft"),
    done: all
      .filter((t) => isFinished(t.status))
      .sort((a, b) =>
        text(a.finished_at) < text(b.finished_at) ? 1 : text(a.finished_at) > text(b.finished_at) ? -1 : 0,
      ),
  };
}

/** Newest finished first, ties by the later position: the order the board keeps finished tasks in. */
function newestFinishedFirst(a: Task, b: Task): number {
  const at = (t: Task) => t.finished_at ?? "";
  if (at(a) !== at(b)) return at(a) < at(b) ? 1 : -1;
  return b.position - a.position;
}

/**
 * The tasks as the board holds them: every unfinished task, every task one of them depends on, and
 * of each workspace's other finished tasks the newest BOARD_FINISHED_PER_WORKSPACE that are not
 * delegated jobs. A list that grows by events stays what a reload would give.
 */
export function boardTasks(tasks: Task[]): Task[] {
  const needed = new Set<string>();
  for (const t of tasks) if (!isFinished(t.status)) for (const id of t.depends_on) needed.add(id);
  const finished = new Map<string, Task[]>();
  for (const t of tasks) {
    if (!isFinished(t.status) || t.job_type) continue;
    const list = finished.get(t.workspace_id) ?? [];
    list.push(t);
    finished.set(t.workspace_id, list);
  }
  const kept = new Set<string>();
  for (const list of finished.values())
    for (const t of list.sort(newestFinishedFirst).slice(0, BOARD_FINISHED_PER_WORKSPACE)) kept.add(t.id);
  const next = tasks.filter((t) => !isFinished(t.status) || needed.has(t.id) || kept.has(t.id));
  return next.length === tasks.length ? tasks : next;
}

export type Blocked = { kind: "no_server"; text: string } | { kind: "blocked" | "after" | "retry"; text: string };

/** Why a queued task waits, or null when it is ready. Dependencies are looked up in every task. */
export function blockedReason(
  task: Task,
  tasks: Task[],
  hasLeader: boolean,
  now: number,
  timeUntil: (at: string, now: number) => string,
): Blocked | null {
  if (!task.provider_id && !hasLeader) return { kind: "no_server", text: "Its model server was deleted" };
  for (const id of task.depends_on) {
    const dependency = tasks.find((t) => t.id === id);
    if (!dependency) continue;
    if (STOPPED.has(dependency.status))
      return { kind: "blocked", text: `Blocked: “${dependency.title}” did not complete` };
    if (dependency.status !== "completed") return { kind: "after", text: `After “${dependency.title}”` };
  }
  if (task.next_attempt_at && new Date(task.next_attempt_at).getTime() > now) {
    return { kind: "retry", text: `Retrying ${timeUntil(task.next_attempt_at, now)}` };
  }
  return null;
}

export type Busy = boolean | "unknown";

export interface StatusLine {
  tone: "idle" | "warn" | "live";
  text: string;
}

/** The line shown while nothing runs. */
export function statusLine(facts: {
  loadFailed: boolean;
  loaded: boolean;
  queued: number;
  ready: number;
  busy: Busy;
  leaderName: string | null;
}): StatusLine {
  if (facts.loadFailed) return { tone: "idle", text: "Unknown: the queue could not be loaded." };
  if (!facts.loaded) return { tone: "idle", text: "Loading the queue…" };
  if (facts.queued === 0) return { tone: "idle", text: "Nothing queued." };
  if (facts.ready === 0) return { tone: "idle", text: "The queued tasks wait for other tasks or a retry." };
  if (facts.busy === "unknown") return { tone: "idle", text: "Unknown: could not ask whether this workspace is busy." };
  if (facts.busy) {
    return facts.leaderName !== null
      ? {
          tone: "warn",
          text: `Waiting: the leader (${facts.leaderName}) is replying in this workspace. The next task starts when it's done.`,
        }
      : { tone: "warn", text: "Waiting: a chat is replying in this workspace. The next task starts when it's done." };
  }
  return { tone: "live", text: "Starting the next task…" };
}

/** The ids in their new order after moving `id` to index `to` (0..length), or null when nothing moves. */
export function reorderedIds(ids: string[], id: string, to: number): string[] | null {
  const from = ids.indexOf(id);
  if (from < 0) return null;
  const rest = ids.filter((other) => other !== id);
  const at = to > from ? to - 1 : to;
  rest.splice(Math.max(0, Math.min(at, rest.length)), 0, id);
  return rest.every((other, i) => other === ids[i]) ? null : rest;
}

/** The tasks with the queued ones given their slots in the new order, for the optimistic update. */
export function withOptimisticPositions(tasks: Task[], order: string[]): Task[] {
  const slots = tasks
    .filter((t) => order.includes(t.id))
    .map((t) => t.position)
    .sort((a, b) => a - b);
  const place = new Map(order.map((id, k) => [id, slots[k]]));
  return tasks.map((t) => (place.has(t.id) ? { ...t, position: place.get(t.id)! } : t));
}

/** The drop index for a pointer at `y`: the first row whose middle lies below it, never above the pins. */
export function dropIndex(y: number, rows: Array<{ top: number; height: number }>, pinnedRows: number): number {
  let to = rows.findIndex((row) => row.top + row.height / 2 > y);
  if (to < 0) to = rows.length;
  return Math.max(to, pinnedRows);
}

/** The scroll step for a pointer at `y` in a visible band, 0 outside its edge zones. */
export function autoScrollStep(y: number, bandTop: number, bandBottom: number): number {
  const r = Math.min(SCROLL_EDGE_PX, (bandBottom - bandTop) / 3);
  if (r <= 0) return 0;
  const step = (d: number) => Math.ceil(SCROLL_STEP_PX * Math.min(1, 1 - Math.max(0, d) / r));
  if (y - bandTop < r) return -step(y - bandTop);
  if (bandBottom - y < r) return step(bandBottom - y);
  return 0;
}

/** What the last move to completed adds to "completed", such as a pause that came too late. */
export function completionNote(events: TaskEvent[]): string | null {
  const last = [...events].reverse().find((e) => e.to_status === "completed");
  const note = last?.note;
  if (!note?.startsWith("completed; ")) return null;
  const rest = note.slice("completed; ".length);
  return rest.charAt(0).toUpperCase() + rest.slice(1) + ".";
}

/** The note of the last move to paused, unless it is the user's own pause. */
export function pauseReason(events: TaskEvent[]): string | null {
  const last = [...events].reverse().find((e) => e.to_status === "paused");
  const note = last?.note;
  if (!note || /^paused\b/.test(note)) return null;
  return note;
}

export function doneHeading(count: number): string {
  return count >= DONE_LATEST_AT ? `Done (the latest ${count})` : `Done (${count})`;
}

export function doneSummary(done: Task[]): string {
  const completed = done.filter((t) => t.status === "completed").length;
  const others = done.length - completed;
  return `${completed} completed${others > 0 ? ` · ${others} failed or stopped` : ""}`;
}
