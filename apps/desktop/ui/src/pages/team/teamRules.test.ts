import { describe, expect, it } from "vitest";
import type { TeamActivity } from "../../types";
import {
  activityText,
  barrierLine,
  needsToolTest,
  shortBarrierReason,
  toggledJobs,
  treeLayout,
  trustFigures,
  trustMeter,
  trustStats,
  trustSummary,
  nicknameTooLong,
} from "./teamRules";

const NOW = Date.parse("2026-03-01T10:00:42.000Z");
const entry = (state: TeamActivity["state"], more: Partial<TeamActivity> = {}): TeamActivity => ({
  provider_id: "p",
  model_id: "m",
  state,
  job_type: null,
  job_id: null,
  since: "2026-03-01T10:00:00.000Z",
  elsewhere: false,
  ...more,
});

describe("treeLayout", () => {
  it("lays five items in rows of 3 and 2, the second shifted by half a slot and centred", () => {
    // Room for three 212 px cards: 3 × 212 + 2 × 16 = 668.
    const layout = treeLayout(700, [212, 212, 212, 212, 212], [false, false, false, false, false]);
    if (layout.kind !== "grid") throw new Error("expected the grid");
    expect(layout.columns).toBe(3);
    expect(layout.halfWidth).toBe(98);
    expect(layout.items.map((i) => [i.row, i.halfColumn])).toEqual([
      [0, 1],
      [0, 3],
      [0, 5],
      [1, 2],
      [1, 4],
    ]);
    // Centres: a/2 = 106, then one slot (a + g = 228) apart; the short row sits half a slot in.
    expect(layout.items.map((i) => i.center)).toEqual([106, 334, 562, 220, 448]);
    // Three columns: the trunk runs in the gap left of the middle card.
    expect(layout.rows[0]).toMatchObject({ barFrom: 105, barWidth: 458, trunk: 219, drawTrunk: true, flow: null });
    expect(layout.rows[1]).toMatchObject({ barFrom: 219, barWidth: 230, drawTrunk: false, flow: null });
    expect(layout.rootBusy).toBe(false);
  });

  it("becomes a list below two columns of room, but not before it is measured", () => {
    expect(treeLayout(400, [212, 212], [false, false])).toEqual({ kind: "list" });
    expect(treeLayout(0, [212, 212], [false, false])).toMatchObject({ kind: "grid", columns: 1 });
    expect(treeLayout(440, [212, 212], [false, false])).toMatchObject({ kind: "grid", columns: 2 });
  });

  it("lights the bar from the entry to the busy items and the trunk down to the last busy row", () => {
    const layout = treeLayout(700, [212, 212, 212, 212, 212], [false, false, false, false, true]);
    if (layout.kind !== "grid") throw new Error("expected the grid");
    expect(layout.rootBusy).toBe(true);
    // Row 0: entry at the grid centre (334) and the trunk (220).
    expect(layout.rows[0]).toMatchObject({ trunkBusy: true, flow: { from: 219, width: 116 } });
    // Row 1: from the trunk (220) to the busy item (448).
    expect(layout.rows[1]).toMatchObject({ trunkBusy: false, flow: { from: 219, width: 230 } });

    const first = treeLayout(700, [212, 212, 212, 212], [true, false, false, false]);
    if (first.kind !== "grid") throw new Error("expected the grid");
    expect(first.rows[0].flow).toEqual({ from: 105, width: 230 });
    expect(first.rows[1].flow).toBeNull();
  });

  it("takes the widest item as the slot", () => {
    const layout = treeLayout(1000, [196, 256, 212], [false, false, false]);
    if (layout.kind !== "grid") throw new Error("expected the grid");
    expect(layout.columns).toBe(3);
    expect(layout.halfWidth).toBe(120);
  });
});

describe("activityText", () => {
  it.each([
    [undefined, false, "Idle"],
    [entry("idle"), false, "Idle"],
    [entry("waiting", { elsewhere: true }), false, "Waiting for a slot (in another workspace) · 0:42"],
    [entry("waiting"), false, "Waiting for a slot · 0:42"],
    [entry("running", { since: null }), true, "Writing a reply"],
    [entry("running"), true, "Writing a reply · 0:42"],
    [entry("waiting_on_workers"), true, "Waiting on workers · 0:42"],
    [
      entry("running", { job_type: "summarize_file", elsewhere: true }),
      false,
      "Working on summaries (in another workspace) · 0:42",
    ],
    [entry("running", { job_type: "review_diff" }), false, "Working on code review · 0:42"],
    [entry("running"), false, "Working · 0:42"],
  ])("%o (leader %s) reads %s", (given, leader, text) => {
    expect(activityText(given, leader, NOW)).toBe(text);
  });
});

describe("barriers", () => {
  it.each([
    [
      "needs_reasoning",
      "the job needs reasoning and the server does not report it (assign Code review to it on the Team page to use it anyway)",
      "needs reasoning",
    ],
    ["needs_tools", "the job needs tools and it has not passed the tool test", "needs a passed tool test"],
    ["not_chat", "it is not a chat model", "it is not a chat model"],
    [
      "small_context",
      "the job needs about 8192 tokens of context and it has 2048",
      "the job needs about 8192 tokens of context and it has 2048",
    ],
  ] as const)("%s: %s → %s", (kind, reason, short) => {
    expect(shortBarrierReason({ kind, reason })).toBe(short);
  });

  it("lists each barrier under its job's label", () => {
    expect(
      barrierLine([
        {
          job_type: "review_diff",
          kind: "needs_reasoning",
          reason: "the job needs reasoning and the server does not report it (assign it)",
        },
        {
          job_type: "find_usages",
          kind: "needs_tools",
          reason: "the job needs tools and it has not passed the tool test",
        },
      ]),
    ).toBe("Code review (needs reasoning), Find usages (needs a passed tool test)");
  });

  it("keeps the direct-edit switch off only for a missing tool test", () => {
    expect(needsToolTest([{ kind: "needs_reasoning", reason: "the job needs tools" }])).toBe(false);
    expect(needsToolTest([{ kind: "needs_tools", reason: "" }])).toBe(true);
  });
});

describe("trust", () => {
  const record = (more: Record<string, unknown>) =>
    trustFigures({ provider_id: "p", model_id: "m", job_type: "summarize_file", level: "probation", ...more });

  it("sums a record up, with the share sentence only below a full share", () => {
    expect(trustSummary(record({ runs: 1 }))).toBe("1 run");
    expect(
      trustSummary(
        record({
          runs: 7,
          accepted_by_leader: 3,
          rejected_by_leader: 1,
          rejected_by_user: 1,
          failed_tests: 1,
          declined: 0,
          invalid: 1,
          avg_latency_ms: 1550,
          share: 50,
        }),
      ),
    ).toBe(
      "7 runs, 3 used, 1 rejected by the leader, 1 declined by you, 1 failed tests, 1 malformed · 1.6 s on average" +
        ". Gets 50% of the summaries it would otherwise get: each bad result halved it. Reset gives it the full share back.",
    );
  });

  it("fills the meter by level and share, warning below a full share", () => {
    expect(trustMeter(record({ level: "trusted" }))).toEqual({ percent: 75, tone: "good" });
    expect(trustMeter(record({ level: "trusted", share: 50 }))).toEqual({ percent: 37.5, tone: "warning" });
    expect(trustMeter(record({ level: "untrusted" }))).toEqual({ percent: 15, tone: "warning" });
    expect(trustMeter(record({}))).toEqual({ percent: 40, tone: "neutral" });
  });

  it("weighs the average by runs", () => {
    expect(
      trustStats([
        record({ runs: 3, accepted_by_leader: 2, avg_latency_ms: 1000 }),
        record({ runs: 1, accepted_by_leader: 0, avg_latency_ms: 5000 }),
        record({ runs: 2 }),
      ]),
    ).toEqual({ jobs: "6 jobs", used: "33 %", average: "2.0 s" });
    expect(trustStats([record({ runs: 0 })])).toEqual({ jobs: "0 jobs", used: "–", average: "–" });
  });
});

describe("editing", () => {
  it("counts a nickname in code points after trimming", () => {
    expect(nicknameTooLong(" " + "🤖".repeat(32) + " ")).toBe(false);
    expect(nicknameTooLong("🤖".repeat(33))).toBe(true);
  });

  it("keeps the job order and never leaves an empty list", () => {
    expect(toggledJobs(["code_task"], "summarize_file", true)).toEqual(["summarize_file", "code_task"]);
    expect(toggledJobs(["summarize_file", "code_task"], "summarize_file", false)).toEqual(["code_task"]);
    expect(toggledJobs(["code_task"], "code_task", false)).toBeNull();
  });
});
