// The words of tool-action cards and of the mode control.
import type { Access, Approval, ToolAction } from "../types";

const STATUS_WORDS: Record<string, string> = {
  running: "Running…",
  awaiting_approval: "Waiting for you",
  done: "Done",
  failed: "Failed",
  denied: "Declined",
  cancelled: "Stopped",
  interrupted: "Interrupted",
};

/** What the card of an action cut off by a restart says: the text its model was given. */
export const INTERRUPTED_NOTE = "Praxle stopped before this finished. Check the workspace before trying again.";

const DONE_WORDS: Record<string, string> = { write: "Applied", execute: "Ran", vcs: "Committed" };

export const AUTO_DECISIONS: Record<string, string> = {
  accept_edits: "Accept edits",
  auto: "Auto",
  bypass: "Bypass",
};

export function statusLine(action: Pick<ToolAction, "status" | "category" | "decision">): string {
  if (action.status !== "done" || action.category === "read") return STATUS_WORDS[action.status] ?? action.status;
  const done = DONE_WORDS[action.category] ?? "Done";
  if (action.decision === "approved") return `${done} · you approved`;
  if (action.decision && AUTO_DECISIONS[action.decision]) {
    return `${done} automatically · ${AUTO_DECISIONS[action.decision]}`;
  }
  return done;
}

export function autoApplied(decision: string | null): boolean {
  return decision !== null && decision in AUTO_DECISIONS;
}

/** Whether a card starts folded. */
export function startsFolded(action: Pick<ToolAction, "category" | "decision">, expandAutoApplied: boolean): boolean {
  return action.category === "read" || (autoApplied(action.decision) && !expandAutoApplied);
}

// Only ASCII letters and digits count, so a look-alike letter is always quoted.
const BARE = /^[A-Za-z0-9@_%+=:,./-]+$/;

/** An argument as a shell would read it back: bare when safe, else in single quotes. */
export function quoteArg(arg: string): string {
  if (BARE.test(arg)) return arg;
  return `'${arg.replace(/'/g, `'\\''`)}'`;
}

export function commandLine(program: string, args: string[], cwd: string): string {
  const line = [program, ...args].map(quoteArg).join(" ");
  return cwd && cwd !== "." ? `in ${cwd}: ${line}` : line;
}

export const APPROVE_LABELS: Record<string, string> = {
  read: "Allow",
  write: "Apply change",
  execute: "Run command",
  vcs: "Commit",
};

const UNFINISHED = "Its changes are already in the project";
const ERROR_CUT = 240;

/** A delegation's error, shortened when its changes already landed. */
export function delegationError(error: string): string {
  if (!error.includes(UNFINISHED)) return error;
  const line = /It did not finish normally: (.*)$/m.exec(error);
  const text = line ? `Did not finish normally: ${line[1].replace(/\.$/, "")}` : "Did not finish normally.";
  return text.length > ERROR_CUT ? `${text.slice(0, ERROR_CUT)}…` : text;
}

/** The instructions member of a delegation's arguments, when it is a string. */
export function delegationInstructions(argumentsText: string): string | null {
  try {
    const value = JSON.parse(argumentsText);
    return value && typeof value.instructions === "string" ? value.instructions : null;
  } catch {
    return null;
  }
}

function parsedArguments(argumentsText: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(argumentsText);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];

const JOB_FILES_NAMED = 3;

/**
 * What a delegated job is, from its team_delegate arguments: its job type and the files it works
 * on, "review_diff of src/a.py and src/b.py"; null when the arguments name no job type.
 */
export function delegatedJobTitle(argumentsText: string): string | null {
  const args = parsedArguments(argumentsText);
  if (!args || typeof args.job_type !== "string") return null;
  const inputs = (args.inputs && typeof args.inputs === "object" ? args.inputs : {}) as Record<string, unknown>;
  const files: string[] = [];
  const add = (path: string) => {
    if (!files.includes(path)) files.push(path);
  };
  for (const entry of Array.isArray(inputs.files) ? inputs.files : []) {
    if (typeof entry === "string") add(entry);
    else if (entry && typeof entry === "object" && typeof entry.path === "string") add(entry.path);
  }
  texts(inputs.owned_files).forEach(add);
  if (files.length === 0) return args.job_type;
  const named = files.slice(0, JOB_FILES_NAMED);
  const more = files.length - named.length;
  const list =
    more > 0
      ? `${named.join(", ")} and ${more} more`
      : named.length > 1
        ? `${named.slice(0, -1).join(", ")} and ${named.at(-1)}`
        : named[0];
  return `${args.job_type} of ${list}`;
}

/**
 * The head line of a team_review or team_wait card, with each job it names put as what that job
 * is (`jobs`: job id to delegatedJobTitle) where its delegation is known; else the summary.
 */
export function teamCardSummary(
  action: Pick<ToolAction, "tool" | "arguments" | "summary">,
  jobs: ReadonlyMap<string, string>,
): string {
  if (action.tool !== "team_review" && action.tool !== "team_wait") return action.summary;
  const args = parsedArguments(action.arguments);
  if (!args) return action.summary;
  if (action.tool === "team_review") {
    const job = typeof args.job_id === "string" ? jobs.get(args.job_id) : undefined;
    return job && typeof args.decision === "string" ? `Review ${job}: ${args.decision}` : action.summary;
  }
  const ids = texts(args.job_ids);
  if (!ids.some((id) => jobs.has(id))) return action.summary;
  return `Wait for ${ids.map((id) => jobs.get(id) ?? id).join(", ")}`;
}

// Modes

export type Mode = "auto" | "manual" | "accept_edits" | "plan" | "bypass" | "none";

export interface ModeOption {
  mode: Mode;
  label: string;
  hint: string;
}

export const MODE_OPTIONS: ModeOption[] = [
  { mode: "auto", label: "Auto", hint: "Praxle decides: edits, tests and builds run, the rest asks" },
  { mode: "manual", label: "Manual", hint: "Always ask before making changes" },
  { mode: "accept_edits", label: "Accept edits", hint: "Apply file edits right away; the rest asks" },
  { mode: "plan", label: "Plan", hint: "Read only: look around and make a plan, change nothing" },
  { mode: "bypass", label: "Bypass approvals", hint: "Run every change without asking" },
  { mode: "none", label: "No files", hint: "Just talk: the model can't see the workspace" },
];

export interface ModeValue {
  access: Access;
  approval: Approval;
}

export function effectiveMode(value: ModeValue): Mode {
  if (value.access === "none") return "none";
  if (value.access === "ask" || value.approval === "plan") return "plan";
  return value.approval;
}

export function modeLabel(value: ModeValue): string {
  const mode = effectiveMode(value);
  const label = MODE_OPTIONS.find((o) => o.mode === mode)!.label;
  if (mode === "plan" || mode === "none") return label;
  return `${label}${value.access === "agent" ? " · commands on" : " · commands off"}`;
}

/** The value a chosen mode gives; bypass is confirmed by the caller first. */
export function chooseMode(value: ModeValue, mode: Mode): ModeValue {
  const kept: Access = value.access === "edit" || value.access === "agent" ? value.access : "agent";
  switch (mode) {
    case "none":
      return { access: "none", approval: value.approval };
    case "plan":
      return { access: value.access === "none" ? "ask" : value.access, approval: "plan" };
    default:
      return { access: kept, approval: mode };
  }
}
