// The Team page's rules, apart from React: card widths, the tree's layout and its lit lines, the
// status text of a model, the short form of a barrier, the trust lines and figures, the nickname
// limit and the job list a tick makes.
import { jobTypeLabel, elapsedClock, type SizeTier } from "../../data/teamDisplay";
import type { JobType, TeamActivity, TeamBarrier, TeamDelegation, TrustLevel, TrustRecord } from "../../types";

export const CARD_WIDTH_PX: Record<SizeTier, number> = { small: 196, medium: 212, large: 232, xl: 256 };
/** The add-worker card counts at the medium width. */
export const ADD_CARD_WIDTH_PX = CARD_WIDTH_PX.medium;

export const TREE_GAP_PX = 16;
export const TREE_STEM_PX = 20;
export const JUST_DONE_MS = 1600;
export const GAZE_LIMIT_PX = 5;
export const NICKNAME_MAX_CHARS = 32;
export const NICKNAME_TOO_LONG = "A nickname can be at most 32 characters.";

export const JOB_TYPES: readonly JobType[] = [
  "summarize_file",
  "find_usages",
  "write_docstrings",
  "draft_commit_message",
  "review_diff",
  "write_unit_test",
  "mechanical_edit",
  "code_task",
];

export const DELEGATION_LEVELS: ReadonlyArray<{ value: TeamDelegation; label: string; hint: string }> = [
  { value: "light", label: "Light", hint: "Hands out only large, clearly mechanical jobs; does small parts itself." },
  {
    value: "balanced",
    label: "Balanced",
    hint: "Hands out every part that fits a job; does changes too small to split itself.",
  },
  {
    value: "heavy",
    label: "Heavy",
    hint: "Hands out as much as it can, small parts too, and keeps every free worker busy; says its split up front.",
  },
];

/** The stored level, or balanced for a value the page does not know. */
export function delegationLevel(value: unknown): TeamDelegation {
  return DELEGATION_LEVELS.some((level) => level.value === value) ? (value as TeamDelegation) : "balanced";
}

// ---- Tree layout ----

export interface TreeItemPlace {
  row: number;
  /** The first of the two half-columns it spans (CSS grid lines count from 1). */
  halfColumn: number;
  /** Its centre, in px from the grid's left edge. */
  center: number;
}

export interface TreeRow {
  /** The bar one stem above the row, from its first to its last item centre (and the trunk). */
  barFrom: number;
  barWidth: number;
  trunk: number;
  /** Whether the trunk goes on down to the next row. */
  drawTrunk: boolean;
  /** The lit part of the bar, or none. */
  flow: { from: number; width: number } | null;
  trunkBusy: boolean;
}

export type TreeLayout =
  | { kind: "list" }
  | {
      kind: "grid";
      columns: number;
      halfWidth: number;
      items: TreeItemPlace[];
      rows: TreeRow[];
      rootBusy: boolean;
    };

/**
 * The tree for a content width, item widths and which items are busy. Below two columns of
 * room (once measured) the tree is a list.
 */
export function treeLayout(width: number, itemWidths: number[], busy: boolean[]): TreeLayout {
  const g = TREE_GAP_PX;
  const n = itemWidths.length;
  const a = Math.max(0, ...itemWidths);
  const fit = Math.floor((width + g) / (a + g));
  if (width > 0 && fit < 2) return { kind: "list" };
  const c = Math.max(1, Math.min(fit, n));
  const rowCount = Math.max(1, Math.ceil(n / c));
  const rowSize = (row: number) => (row < rowCount - 1 ? c : n - c * (rowCount - 1));
  const step = (a - g) / 2 + g;
  const centerOf = (row: number, k: number) => (c - rowSize(row) + 2 * k) * step + a / 2;
  const gridCenter = (c * a + (c - 1) * g) / 2;
  const trunk = gridCenter - (c % 2 === 1 ? (a + g) / 2 : 0);

  const items: TreeItemPlace[] = [];
  for (let i = 0; i < n; i++) {
    const row = Math.floor(i / c);
    items.push({ row, halfColumn: c - rowSize(row) + 1 + 2 * (i % c), center: centerOf(row, i % c) });
  }
  let lastBusy = -1;
  items.forEach((item, i) => {
    if (busy[i]) lastBusy = Math.max(lastBusy, item.row);
  });

  const rows: TreeRow[] = [];
  for (let row = 0; row < rowCount; row++) {
    const centers = items.filter((item) => item.row === row).map((item) => item.center);
    if (centers.length === 0) centers.push(gridCenter);
    let left = Math.min(...centers);
    let right = Math.max(...centers);
    if (row > 0) {
      left = Math.min(left, trunk);
      right = Math.max(right, trunk);
    }
    const lit = items.filter((item, i) => item.row === row && busy[i]).map((item) => item.center);
    let flow: TreeRow["flow"] = null;
    if (lit.length > 0 || row < lastBusy) {
      const points = [...lit, row === 0 ? gridCenter : trunk];
      if (row < lastBusy) points.push(trunk);
      const from = Math.min(...points);
      flow = { from: from - 1, width: Math.max(...points) - from + 2 };
    }
    rows.push({
      barFrom: left - 1,
      barWidth: right - left + 2,
      trunk: trunk - 1,
      drawTrunk: row < rowCount - 1,
      flow,
      trunkBusy: row < lastBusy,
    });
  }
  return { kind: "grid", columns: c, halfWidth: (a - g) / 2, items, rows, rootBusy: lastBusy >= 0 };
}

// ---- Status ----

/** What a model is doing, as its card and avatar say it. */
export function activityText(entry: TeamActivity | undefined, isLeader: boolean, now: number): string {
  if (!entry || entry.state === "idle") return "Idle";
  const since = elapsedClock(entry.since, now);
  const clock = since ? ` · ${since}` : "";
  const marker = entry.elsewhere ? " (in another workspace)" : "";
  switch (entry.state) {
    case "waiting_on_workers":
      return `Waiting on workers${clock}`;
    case "waiting":
      return `Waiting for a slot${marker}${clock}`;
    default:
      if (entry.job_type) return `Working on ${jobTypeLabel(entry.job_type).toLowerCase()}${marker}${clock}`;
      if (isLeader) return `Writing a reply${clock}`;
      return `Working${clock}`;
  }
}

export function statusTone(state: TeamActivity["state"]): "neutral" | "warning" | "good" {
  if (state === "running") return "good";
  if (state === "waiting") return "warning";
  return "neutral";
}

type Barrier = Pick<TeamBarrier, "kind" | "reason">;

/** A barrier's reason as the card lists it after the job's label. */
export function shortBarrierReason(barrier: Barrier): string {
  switch (barrier.kind) {
    case "needs_tools":
      return "needs a passed tool test";
    case "needs_reasoning":
      return "needs reasoning";
    default:
      return barrier.reason;
  }
}

export function barrierLine(barriers: Array<Barrier & { job_type: string }>): string {
  return barriers.map((b) => `${jobTypeLabel(b.job_type)} (${shortBarrierReason(b)})`).join(", ");
}

/** The barrier that keeps the direct-edit switch off until the tool test passes. */
export function needsToolTest(barriers: Barrier[]): boolean {
  return barriers.some((b) => b.kind === "needs_tools");
}

// ---- Trust ----

/** The members of a trust record that the page reads. */
export interface TrustFigures {
  job_type: string;
  level: TrustLevel;
  runs: number;
  accepted_by_leader: number;
  rejected_by_leader: number;
  rejected_by_user: number;
  declined: number;
  invalid: number;
  failed_tests: number;
  avg_latency_ms: number | null;
  share: number;
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function trustFigures(record: TrustRecord): TrustFigures {
  const latency = record.avg_latency_ms;
  return {
    job_type: record.job_type,
    level: record.level,
    runs: count(record.runs),
    accepted_by_leader: count(record.accepted_by_leader),
    rejected_by_leader: count(record.rejected_by_leader),
    rejected_by_user: count(record.rejected_by_user),
    declined: count(record.declined),
    invalid: count(record.invalid),
    failed_tests: count(record.failed_tests),
    avg_latency_ms: typeof latency === "number" ? latency : null,
    share: typeof record.share === "number" ? record.share : 100,
  };
}

const METER_BASE: Record<TrustLevel, number> = { untrusted: 15, probation: 40, trusted: 75, autonomous: 100 };

export function trustMeter(record: TrustFigures): { percent: number; tone: "warning" | "neutral" | "good" } {
  const percent = (METER_BASE[record.level] ?? METER_BASE.probation) * (record.share / 100);
  if (record.share < 100 || record.level === "untrusted") return { percent, tone: "warning" };
  return { percent, tone: record.level === "probation" ? "neutral" : "good" };
}

export function trustSummary(record: TrustFigures): string {
  let text = `${record.runs} ${record.runs === 1 ? "run" : "runs"}`;
  const parts = [
    [record.accepted_by_leader, "used"],
    [record.rejected_by_leader, "rejected by the leader"],
    [record.rejected_by_user, "declined by you"],
    [record.failed_tests, "failed tests"],
    [record.declined, "turned down"],
    [record.invalid, "malformed"],
  ] as const;
  const counts = parts.filter(([n]) => n !== 0).map(([n, words]) => `${n} ${words}`);
  if (counts.length > 0) text += `, ${counts.join(", ")}`;
  if (record.avg_latency_ms !== null) text += ` · ${(record.avg_latency_ms / 1000).toFixed(1)} s on average`;
  if (record.share < 100) {
    text +=
      `. Gets ${record.share}% of the ${jobTypeLabel(record.job_type).toLowerCase()} it would otherwise get: ` +
      "each bad result halved it. Reset gives it the full share back.";
  }
  return text;
}

export function trustStats(records: TrustFigures[]): { jobs: string; used: string; average: string } {
  const runs = records.reduce((sum, r) => sum + r.runs, 0);
  const accepted = records.reduce((sum, r) => sum + r.accepted_by_leader, 0);
  const timed = records.filter((r) => r.avg_latency_ms !== null);
  const weight = timed.reduce((sum, r) => sum + r.runs, 0);
  let average = "–";
  if (timed.length > 0) {
    const ms =
      weight > 0
        ? timed.reduce((sum, r) => sum + (r.avg_latency_ms ?? 0) * r.runs, 0) / weight
        : timed.reduce((sum, r) => sum + (r.avg_latency_ms ?? 0), 0) / timed.length;
    average = `${(ms / 1000).toFixed(1)} s`;
  }
  return {
    jobs: `${runs} ${runs === 1 ? "job" : "jobs"}`,
    used: runs > 0 ? `${Math.round((100 * accepted) / runs)} %` : "–",
    average,
  };
}

// ---- Editing ----

/** Whether the nickname, trimmed, is over the limit (counted in code points). */
export function nicknameTooLong(text: string): boolean {
  return [...text.trim()].length > NICKNAME_MAX_CHARS;
}

/**
 * The job list after ticking or unticking one job, in the fixed job order; none when the change
 * would leave no job.
 */
export function toggledJobs(current: readonly JobType[], job: JobType, on: boolean): JobType[] | null {
  const next = JOB_TYPES.filter((j) => (j === job ? on : current.includes(j)));
  return next.length > 0 ? next : null;
}

export function sameJobs(a: readonly JobType[] | null, b: readonly JobType[] | null): boolean {
  if (a === null || b === null) return a === b;
  return a.length === b.length && a.every((job, i) => job === b[i]);
}
