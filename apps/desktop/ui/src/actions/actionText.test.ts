import { describe, expect, it } from "vitest";
import type { ToolAction } from "../types";
import {
  chooseMode,
  commandLine,
  delegatedJobTitle,
  delegationError,
  effectiveMode,
  modeLabel,
  quoteArg,
  startsFolded,
  statusLine,
} from "./actionText";

const action = (over: Partial<ToolAction>) =>
  ({ status: "done", category: "write", decision: null, ...over }) as ToolAction;

describe("the status line", () => {
  it.each([
    [{ status: "running" }, "Running…"],
    [{ status: "awaiting_approval" }, "Waiting for you"],
    [{ status: "denied" }, "Declined"],
    [{ status: "cancelled" }, "Stopped"],
    [{ status: "done", category: "read" }, "Done"],
    [{ status: "done", category: "write", decision: "approved" }, "Applied · you approved"],
    [{ status: "done", category: "execute", decision: "auto" }, "Ran automatically · Auto"],
    [{ status: "done", category: "vcs", decision: "bypass" }, "Committed automatically · Bypass"],
    [{ status: "done", category: "write", decision: "accept_edits" }, "Applied automatically · Accept edits"],
  ] as Array<[Partial<ToolAction>, string]>)("%j", (over, text) => {
    expect(statusLine(action(over))).toBe(text);
  });

  it("folds reads and automatic decisions unless the setting expands them", () => {
    expect(startsFolded(action({ category: "read" }), true)).toBe(true);
    expect(startsFolded(action({ decision: "auto" }), false)).toBe(true);
    expect(startsFolded(action({ decision: "auto" }), true)).toBe(false);
    expect(startsFolded(action({ decision: "approved" }), false)).toBe(false);
  });
});

describe("command lines", () => {
  it.each([
    ["src/main.rs", "src/main.rs"],
    ["--flag=a,b:c@d%e+f", "--flag=a,b:c@d%e+f"],
    ["two words", "'two words'"],
    ["it's", "'it'\\''s'"],
    ["", "''"],
    ["café", "'café'"],
    ["$HOME", "'$HOME'"],
  ])("%j is written %s", (arg, written) => {
    expect(quoteArg(arg)).toBe(written);
  });

  it("names the folder unless it is the root", () => {
    expect(commandLine("cargo", ["test", "a b"], ".")).toBe("cargo test 'a b'");
    expect(commandLine("npm", ["test"], "web")).toBe("in web: npm test");
  });
});

describe("modes", () => {
  it.each([
    [{ access: "none", approval: "auto" }, "plan", { access: "ask", approval: "plan" }],
    [{ access: "ask", approval: "plan" }, "auto", { access: "agent", approval: "auto" }],
    [{ access: "edit", approval: "manual" }, "accept_edits", { access: "edit", approval: "accept_edits" }],
    [{ access: "agent", approval: "manual" }, "none", { access: "none", approval: "manual" }],
    [{ access: "edit", approval: "auto" }, "plan", { access: "edit", approval: "plan" }],
    [{ access: "none", approval: "manual" }, "bypass", { access: "agent", approval: "bypass" }],
  ] as const)("%j with %s", (value, mode, expected) => {
    expect(chooseMode(value, mode)).toEqual(expected);
  });

  it("labels the effective mode with the commands switch", () => {
    expect(effectiveMode({ access: "ask", approval: "auto" })).toBe("plan");
    expect(modeLabel({ access: "agent", approval: "auto" })).toBe("Auto · commands on");
    expect(modeLabel({ access: "edit", approval: "bypass" })).toBe("Bypass approvals · commands off");
    expect(modeLabel({ access: "none", approval: "auto" })).toBe("No files");
    expect(modeLabel({ access: "agent", approval: "plan" })).toBe("Plan");
  });
});

describe("a delegation's error", () => {
  it("is shortened when its changes already landed", () => {
    const error =
      "The job failed. Its changes are already in the project.\nIt did not finish normally: the worker timed out.";
    expect(delegationError(error)).toBe("Did not finish normally: the worker timed out");
    expect(delegationError("Its changes are already in the project.")).toBe("Did not finish normally.");
    expect(delegationError("plain failure")).toBe("plain failure");
    const long = `Its changes are already in the project.\nIt did not finish normally: ${"x".repeat(300)}`;
    expect(delegationError(long)).toHaveLength(241);
  });
});

describe("what a delegated job is", () => {
  it.each([
    [{ job_type: "review_diff", instructions: "x" }, "review_diff"],
    [{ job_type: "summarize_file", inputs: { files: ["a.py"] } }, "summarize_file of a.py"],
    [
      {
        job_type: "code_task",
        inputs: { files: ["a.py", { path: "b.py", start_line: 1, end_line: 2 }], owned_files: ["a.py"] },
      },
      "code_task of a.py and b.py",
    ],
    [{ job_type: "find_usages", inputs: { files: ["a", "b", "c", "d", "e"] } }, "find_usages of a, b, c and 2 more"],
    [{ job_type: "summarize_file", inputs: { files: [7, null, { line: 1 }] } }, "summarize_file"],
  ])("%j", (args, title) => {
    expect(delegatedJobTitle(JSON.stringify(args))).toBe(title);
  });

  it("is unknown without a job type", () => {
    expect(delegatedJobTitle("not json")).toBeNull();
    expect(delegatedJobTitle(JSON.stringify({ job_type: 3 }))).toBeNull();
    expect(delegatedJobTitle("[]")).toBeNull();
  });
});
