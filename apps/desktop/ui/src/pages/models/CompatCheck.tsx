// A model's compatibility check: start it, follow and cancel it, and show its stored report.
import { useEffect, useRef, useState } from "react";
import { api, errorText, isCommandError } from "../../api";
import { subscribeEvents } from "../../api/events";
import { askConfirm } from "../../components/confirm";
import type { CheckId, CheckResult, CheckState, CompatReport, EndpointScope } from "../../types";

/** The twelve checks in run order, with their labels. */
export const CHECK_LABELS: ReadonlyArray<readonly [CheckId, string]> = [
  ["model_listed", "Model is listed"],
  ["tool_calls", "Tool calls"],
  ["tool_results", "Tool results"],
  ["streamed_tool_calls", "Streamed tool calls"],
  ["token_counts", "Token counts"],
  ["json_replies", "JSON replies"],
  ["reasoning", "Reasoning"],
  ["context_window", "Context window"],
  ["long_prompt", "Long prompts"],
  ["prefix_cache", "Prompt cache"],
  ["long_run", "Long conversation"],
  ["speed", "Speed"],
];

export function checkLabel(id: CheckId): string {
  return CHECK_LABELS.find(([check]) => check === id)?.[1] ?? id;
}

/** "Checking tool calls (2 of 12)", or "Starting…" before the first check is known. */
export function checkingStatus(check: CheckId | null): string {
  if (!check) return "Starting…";
  const at = CHECK_LABELS.findIndex(([id]) => id === check);
  return `Checking ${checkLabel(check).toLowerCase()} (${at + 1} of ${CHECK_LABELS.length})`;
}

/** "Checked" and the time, the raw text when it is not a valid time. */
export function checkedLine(report: CompatReport): string {
  const time = new Date(report.tested_at);
  const when = report.tested_at && !Number.isNaN(time.getTime()) ? time.toLocaleString() : report.tested_at;
  return `Checked ${when}${report.server ? ` · ${report.server}` : ""}`;
}

const GROUPS: ReadonlyArray<readonly [CheckState, string, string]> = [
  ["missing", "Missing", "warning"],
  ["unknown", "Unknown", "neutral"],
  ["not_run", "Not run", "neutral"],
];

function CheckLine({ check, badge, style }: { check: CheckResult; badge: string; style: string }) {
  return (
    <li className="compat-check">
      <span className={`badge ${style}`}>{badge}</span> <strong>{checkLabel(check.id)}</strong>
      {check.detail && <span className="hint"> {check.detail}</span>}
      {check.state !== "not_run" && check.advice && <p className="compat-advice">{check.advice}</p>}
    </li>
  );
}

export function CompatReportView({ report }: { report: CompatReport }) {
  const works = report.checks.filter((c) => c.state === "ok").map((c) => checkLabel(c.id));
  const speeds = [
    report.prompt_tokens_per_s != null && `${Math.round(report.prompt_tokens_per_s)} tokens/s reading the prompt`,
    report.output_tokens_per_s != null && `${Math.round(report.output_tokens_per_s)} tokens/s writing`,
  ].filter((s): s is string => Boolean(s));
  return (
    <div className="compat-report">
      <p className="hint">{checkedLine(report)}</p>
      <ul className="compat-checks">
        {GROUPS.flatMap(([state, badge, style]) =>
          report.checks
            .filter((c) => c.state === state)
            .map((c) => <CheckLine key={c.id} check={c} badge={badge} style={style} />),
        )}
        {works.length > 0 && (
          <li className="compat-check">
            <span className="badge good">Works</span> {works.join(", ")}
          </li>
        )}
      </ul>
      {speeds.length > 0 && (
        <p className="compat-speed">
          <strong>Speed</strong> {speeds.join(" · ")}
          <span className="hint"> Timings assume nothing else was running on the server.</span>
        </p>
      )}
    </div>
  );
}

export function CompatCheck({
  providerId,
  modelId,
  scope,
}: {
  providerId: string;
  modelId: string;
  scope: EndpointScope;
}) {
  const [report, setReport] = useState<CompatReport | null>(null);
  const [runningModel, setRunningModel] = useState<string | null>(null);
  const [check, setCheck] = useState<CheckId | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cancelled = useRef(false);
  // Cancel was pressed and its answer has not come yet: the run may end first.
  const cancelling = useRef(false);

  useEffect(() => {
    let live = true;
    let overtaken = false; // an event came while the first answers were on their way
    let finished = false;
    const loadReport = () =>
      api.compatReport(providerId, modelId).then(
        (stored) => {
          if (live) setReport(stored);
        },
        () => {},
      );
    const stop = subscribeEvents((event) => {
      if (event.type === "compat_progress" && event.provider_id === providerId) {
        overtaken = true;
        setRunningModel(event.model_id);
        if (event.model_id === modelId) setCheck(event.check);
      } else if (event.type === "compat_finished" && event.provider_id === providerId) {
        overtaken = true;
        finished = true;
        setRunningModel(null);
        setCheck(null);
        if (event.model_id === modelId) void loadReport();
      }
    });
    void stop.then(() => {
      if (!live) return;
      api.compatReport(providerId, modelId).then(
        (stored) => {
          if (live && !finished) setReport(stored);
        },
        () => {},
      );
      api.runningCompatCheck(providerId).then(
        (running) => {
          if (!live || overtaken) return;
          setRunningModel(running?.model_id ?? null);
          setCheck(running && running.model_id === modelId ? running.check : null);
        },
        () => {},
      );
    });
    return () => {
      live = false;
      void stop.then((unsubscribe) => unsubscribe());
    };
  }, [providerId, modelId]);

  async function run() {
    if (scope === "public") {
      const yes = await askConfirm({
        title: "Check compatibility on a public server?",
        message: modelId,
        detail:
          "The check sends several 32,000-token prompts and a 10-step conversation to this server, on your API key.",
        confirmLabel: "Run check",
      });
      if (!yes) return;
    }
    setError(null);
    setCheck(null);
    cancelled.current = false;
    cancelling.current = false;
    setRunningModel(modelId);
    let conflict = false;
    try {
      setReport(await api.runCompatCheck(providerId, modelId));
    } catch (failure) {
      if (isCommandError(failure) && failure.code === "conflict") {
        conflict = true;
        try {
          const running = await api.runningCompatCheck(providerId);
          setRunningModel(running?.model_id ?? null);
          setCheck(running && running.model_id === modelId ? running.check : null);
        } catch {
          setRunningModel(null);
        }
      } else if (
        !cancelled.current &&
        !(cancelling.current && isCommandError(failure) && failure.code === "cancelled")
      ) {
        setError(errorText(failure));
      }
    } finally {
      if (!conflict) {
        setRunningModel(null);
        setCheck(null);
      }
    }
  }

  async function cancel() {
    cancelling.current = true;
    try {
      if (await api.cancelCompatCheck(providerId)) cancelled.current = true;
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      cancelling.current = false;
    }
  }

  const mine = runningModel === modelId;
  const other = runningModel !== null && !mine ? runningModel : null;
  return (
    <div className="compat">
      {mine ? (
        <div className="model-row-actions">
          <span className="compat-status">{checkingStatus(check)}</span>
          <button type="button" className="link-button" onClick={() => void cancel()}>
            Cancel
          </button>
        </div>
      ) : (
        <div className="model-row-actions">
          <button
            type="button"
            className="link-button"
            disabled={other !== null}
            title="Check what this model and server support"
            onClick={() => void run()}
          >
            Check compatibility
          </button>
          {other && <span className="hint">Checking {other} on this server.</span>}
        </div>
      )}
      {error && <p className="inline-error">{error}</p>}
      {report && <CompatReportView report={report} />}
    </div>
  );
}
