// One tool action of a reply: what it does, its preview, its state and result, and while it
// waits the buttons that approve or decline it. A delegation also follows its team job.
import {
  Check,
  ChevronDown,
  ChevronRight,
  FilePen,
  GitCommitHorizontal,
  Search,
  SquareTerminal,
  Users,
} from "lucide-react";
import { createContext, memo, useContext, useEffect, useRef, useState } from "react";
import { api, errorText, useAppEvents } from "../api";
import { DiffView } from "../components/DiffView";
import { modelLabel } from "../data/models";
import { useModelProfiles } from "../data/team";
import { useApp } from "../state/AppProvider";
import type { ActionStatus, ModelProfile, TeamJobInfo, ToolAction } from "../types";
import {
  APPROVE_LABELS,
  autoApplied,
  commandLine,
  delegationError,
  delegationInstructions,
  INTERRUPTED_NOTE,
  startsFolded,
  statusLine,
  teamCardSummary,
} from "./actionText";

const DELEGATE_TOOL = "team_delegate";

/** What each delegated job of the chat is (job id to delegatedJobTitle), for the team cards' heads. */
export const JobTitles = createContext<ReadonlyMap<string, string>>(new Map());
const JOB_INFO_COALESCE_MS = 300;

function CategoryIcon({ action }: { action: ToolAction }) {
  if (action.tool === DELEGATE_TOOL) return <Users size={15} />;
  switch (action.category) {
    case "read":
      return <Search size={15} />;
    case "write":
      return <FilePen size={15} />;
    case "execute":
      return <SquareTerminal size={15} />;
    default:
      return <GitCommitHorizontal size={15} />;
  }
}

function requesterOf(profiles: ModelProfile[], action: ToolAction): string | null {
  if (!action.model_id) return null;
  return action.provider_id
    ? modelLabel(profiles, { provider_id: action.provider_id, model_id: action.model_id })
    : action.model_id;
}

/** Whether the job info is final, so team events need not ask for it again. */
export function jobInfoFinal(info: TeamJobInfo | null, replying: boolean): boolean {
  if (!info || !info.decision || info.status === "running") return false;
  return info.decision !== "accepted" || info.failed_tests || !replying;
}

export function useJobInfo(jobId: string | null, replying: boolean): TeamJobInfo | null {
  const [info, setInfo] = useState<TeamJobInfo | null>(null);
  const scheduled = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  const latest = useRef({ info, replying });
  latest.current = { info, replying };

  const request = (id: string) => {
    api.teamJobInfo(id).then(
      (answer) => {
        if (live.current) setInfo(answer);
      },
      () => {
        // A failed job-info request changes nothing.
      },
    );
  };

  useEffect(() => {
    live.current = true;
    if (jobId) request(jobId);
    return () => {
      live.current = false;
      if (scheduled.current) clearTimeout(scheduled.current);
      scheduled.current = null;
    };
  }, [jobId]);

  useAppEvents((event) => {
    if (event.type !== "team_changed" || !jobId || scheduled.current) return;
    if (jobInfoFinal(latest.current.info, latest.current.replying)) return;
    scheduled.current = setTimeout(() => {
      scheduled.current = null;
      request(jobId);
    }, JOB_INFO_COALESCE_MS);
  });

  return info;
}

export function DelegatedInfo({ info }: { info: TeamJobInfo }) {
  const outcome = info.failed_tests
    ? ["Tests failed", "warning"]
    : info.decision === "accepted"
      ? ["Accepted", "good"]
      : info.decision === "rejected"
        ? ["Rejected", "warning"]
        : info.decision === "discarded"
          ? ["Discarded", "neutral"]
          : info.decision === "unreviewed"
            ? info.direct && info.changed_files.length === 0
              ? null
              : ["Not reviewed", "warning"]
            : info.status === "running" && info.tries >= 2
              ? ["Sent back", "neutral"]
              : null;
  return (
    <div className="delegated-info">
      {info.owned_files.length > 0 && <p>Files: {info.owned_files.join(", ")}</p>}
      {info.direct && info.changed_files.length > 0 && (
        <p>
          <span className="badge warning">Changed files directly</span> Changed: {info.changed_files.join(", ")}{" "}
          {info.decision === "unreviewed"
            ? "The change is in your project, and the leader never reviewed it."
            : "The change is in your project already."}
        </p>
      )}
      {info.direct_note && <p>Not run directly: {info.direct_note}.</p>}
      <p className="delegated-facts">
        {info.reworkable && <span>Try {info.tries} of 2</span>}
        {info.waiting_for && <span>Waiting for {info.waiting_for}</span>}
        {info.overran && <span className="badge warning">Ran past its limit</span>}
        {outcome && <span className={`badge ${outcome[1]}`}>{outcome[0]}</span>}
      </p>
    </div>
  );
}

export function JobResult({
  jobId,
  status,
  jobStatus,
}: {
  jobId: string;
  status: ActionStatus;
  jobStatus: string | null;
}) {
  const [text, setText] = useState<string | null>(null);
  const settled = status !== "running" && status !== "awaiting_approval";
  useEffect(() => {
    if (!settled) return;
    let live = true;
    api.teamJobResult(jobId).then(
      (answer) => {
        if (live) setText(answer || null);
      },
      () => {
        // A failed result request shows nothing.
      },
    );
    return () => {
      live = false;
    };
  }, [jobId, status, jobStatus, settled]);
  if (!settled || !text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value && typeof value === "object" && typeof (value as { diff?: unknown }).diff === "string") {
    const result = value as { diff: string; notes?: unknown; files?: unknown };
    const count = Array.isArray(result.files) ? result.files.length : null;
    return (
      <div className="job-result">
        {typeof result.notes === "string" && result.notes && <p>{result.notes}</p>}
        <details>
          <summary>Show what changed{count === null ? "" : count === 1 ? " (1 file)" : ` (${count} files)`}</summary>
          <DiffView diff={result.diff} />
        </details>
      </div>
    );
  }
  return <pre className="job-result">{JSON.stringify(value, null, 2)}</pre>;
}

function ActionCardView({ action, replying = false }: { action: ToolAction; replying?: boolean }) {
  const { settings } = useApp();
  const profiles = useModelProfiles();
  const expandAuto = settings?.expand_auto_applied === true;
  const [expanded, setExpanded] = useState(() => !startsFolded(action, expandAuto));
  const [userToggled, setUserToggled] = useState(false);
  const [deciding, setDeciding] = useState(false);
  const [decisionError, setDecisionError] = useState<string | null>(null);
  const lastDecision = useRef(action.decision);
  const delegation = action.tool === DELEGATE_TOOL;
  const jobInfo = useJobInfo(delegation ? action.id : null, replying);
  const summary = teamCardSummary(action, useContext(JobTitles));
  const waiting = action.status === "awaiting_approval";

  useEffect(() => {
    if (action.decision !== lastDecision.current) {
      lastDecision.current = action.decision;
      if (autoApplied(action.decision) && !expandAuto && !userToggled) setExpanded(false);
    }
  }, [action.decision, expandAuto, userToggled]);

  const open = waiting || expanded;
  const requester = requesterOf(profiles, action);
  const worker = action.provenance
    ? modelLabel(profiles, { provider_id: action.provenance.provider_id, model_id: action.provenance.model_id })
    : null;
  const preview = action.preview;
  const outsideReason =
    preview?.kind === "outside" ? preview.reason : preview?.kind === "command" ? (preview.outside ?? null) : null;

  async function decide(approve: boolean) {
    setDeciding(true);
    setDecisionError(null);
    try {
      await api.decideAction(action.id, approve);
    } catch (error) {
      setDecisionError(errorText(error));
    } finally {
      setDeciding(false);
    }
  }

  return (
    <div className={`action-card status-${action.status} category-${action.category}${open ? "" : " folded"}`}>
      <button
        type="button"
        className="action-head"
        title={waiting ? undefined : open ? "Hide details" : "Show details"}
        aria-expanded={open}
        onClick={() => {
          if (waiting) return;
          setUserToggled(true);
          setExpanded((e) => !e);
        }}
      >
        {!waiting && (
          <span className="action-fold" aria-hidden="true">
            {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
          </span>
        )}
        <span className="action-icon" aria-hidden="true">
          <CategoryIcon action={action} />
        </span>
        <span className="action-summary">{summary}</span>
        {preview?.kind === "command" && preview.sandboxed && (
          <span
            className="badge neutral"
            title="Ran without asking inside the project sandbox: it could read only the project, the system's programs and your toolchains, not protected files, and write only inside the project; the network stayed reachable"
          >
            sandboxed
          </span>
        )}
        {action.provenance && worker && (
          <span className="badge neutral" title={`${action.provenance.job_type} by ${worker}`}>
            {worker}
          </span>
        )}
        <span className="action-status">{statusLine(action)}</span>
      </button>
      {!open && delegation && jobInfo?.direct_note && (
        <p className="hint action-direct-note">Not run directly: {jobInfo.direct_note}.</p>
      )}
      {open && (
        <div className="action-body">
          {preview?.kind === "patch" &&
            preview.files.map((file) => (
              <div key={file.path} className="action-file">
                <div className="action-file-head">
                  {file.is_new ? "New file " : ""}
                  <span className="path">{file.path}</span> <span className="additions">+{file.additions}</span>{" "}
                  <span className="deletions">−{file.deletions}</span>
                  {file.read_only && (
                    <span
                      className="badge warning"
                      title="This file is read-only, so applying is refused: make it writable first"
                    >
                      read-only
                    </span>
                  )}
                </div>
                <DiffView diff={file.diff} />
              </div>
            ))}
          {preview?.kind === "command" && (
            <pre className="action-command">{commandLine(preview.program, preview.args, preview.cwd)}</pre>
          )}
          {preview?.kind === "outside" && <p className="path">{preview.path}</p>}
          {outsideReason && <p className="action-outside">Reaches outside the project: {outsideReason}</p>}
          {preview?.kind === "commit" && (
            <div className="action-commit">
              <pre>{preview.message}</pre>
              {preview.paths.length > 0 && (
                <>
                  <p>Files to commit:</p>
                  <pre>{preview.paths.join("\n")}</pre>
                </>
              )}
            </div>
          )}
          {action.provenance && !delegation && (
            <p className="hint">
              Built from {worker}'s {action.provenance.job_type} result
              {requester ? ` · accepted by ${requester}` : ""}.
            </p>
          )}
          {delegation && delegationInstructions(action.arguments) !== null && (
            <p className="action-instructions">{delegationInstructions(action.arguments)}</p>
          )}
          {action.category === "read" && !delegation && <pre className="action-arguments">{action.arguments}</pre>}
          {action.result && <pre className="action-result">{action.result}</pre>}
          {delegation && jobInfo && <DelegatedInfo info={jobInfo} />}
          {delegation && <JobResult jobId={action.id} status={action.status} jobStatus={jobInfo?.status ?? null} />}
          {action.status === "interrupted" && <p className="action-error">{INTERRUPTED_NOTE}</p>}
          {action.error && <p className="action-error">{delegation ? delegationError(action.error) : action.error}</p>}
          {requester && (
            <p className="hint action-requester">
              Requested by {requester}
              {delegation && worker ? ` · worked on by ${worker}` : ""}
            </p>
          )}
        </div>
      )}
      {waiting && (
        <div className="action-decide">
          <button type="button" className="primary" disabled={deciding} onClick={() => void decide(true)}>
            <Check size={14} aria-hidden="true" /> {APPROVE_LABELS[action.category] ?? "Allow"}
          </button>
          <button type="button" disabled={deciding} onClick={() => void decide(false)}>
            Decline
          </button>
          <span className="hint">Only this action is approved; the next one will ask again.</span>
        </div>
      )}
      {decisionError && (
        <p role="alert" className="alert action-decision-error">
          {decisionError}
        </p>
      )}
    </div>
  );
}

export const ActionCard = memo(ActionCardView);
