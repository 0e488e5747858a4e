// Problem reports: the dialog shown at start for unseen reports, the view of one report and the
// list in Settings.
import { ChevronDown, ChevronRight, FolderOpen, Trash } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { api, errorText, remoteMode } from "../api";
import { askConfirm } from "../components/confirm";
import { CopyButton, ErrorAlert } from "../components/feedback";
import { Modal } from "../components/Modal";
import { localDateTime, relativeTime } from "../lib/format";
import type { CrashReport } from "../types";

export function reportKindTitle(kind: string): string {
  switch (kind) {
    case "panic":
      return "Praxle crashed";
    case "hang":
      return "Praxle stopped responding";
    case "ui":
      return "A page hit an error";
    default:
      return "Problem report";
  }
}

function OpenLogFolder() {
  const [error, setError] = useState<string | null>(null);
  if (remoteMode) return null;
  return (
    <span className="inline-action">
      <button
        type="button"
        onClick={() => {
          setError(null);
          api.revealCrashLogs().catch((failure) => setError(errorText(failure)));
        }}
      >
        <FolderOpen size={14} />
        Open log folder
      </button>
      {error && <span className="inline-error">{error}</span>}
    </span>
  );
}

export function ProblemReportView({ report }: { report: CrashReport }) {
  return (
    <div className="problem-report">
      <pre className="problem-report-text">{report.text}</pre>
      <div className="row-actions">
        <CopyButton text={report.text} label="Copy report" />
        <OpenLogFolder />
      </div>
    </div>
  );
}

export function CrashPrompt() {
  const [waiting, setWaiting] = useState<CrashReport[]>([]);
  useEffect(() => {
    let live = true;
    api.listCrashReports().then(
      (reports) => {
        if (live) setWaiting(reports.filter((report) => !report.seen));
      },
      () => {
        // Reports that cannot be read are not prompted for; Settings shows why.
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const report = waiting[0];
  if (!report) return null;
  const more = waiting.length - 1;
  const next = () => {
    api.markCrashReportSeen(report.name).catch(() => {
      // The prompt moves on either way; a report not marked seen is shown again at the next start.
    });
    setWaiting((list) => list.slice(1));
  };
  return (
    <Modal key={report.name} label="Problem report" className="modal-small crash-prompt" onClose={next}>
      <div className="crash-prompt-head">
        <h2>{reportKindTitle(report.kind)}</h2>
        <span className="hint">
          {relativeTime(report.created_at)}
          {more > 0 ? ` · ${more} more` : ""}
        </span>
      </div>
      <p className="hint">
        Your projects, chats and tasks are saved. This report was written to the log folder; copy it to share it.
      </p>
      <ProblemReportView report={report} />
      <div className="modal-footer">
        <button type="button" className="primary" onClick={next}>
          {more > 0 ? "Next" : "Close"}
        </button>
      </div>
    </Modal>
  );
}

export function ProblemReports() {
  const [reports, setReports] = useState<CrashReport[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  const load = useCallback(() => {
    setLoadError(null);
    api.listCrashReports().then(setReports, (failure) => setLoadError(errorText(failure)));
  }, []);
  useEffect(load, [load]);

  if (loadError) return <ErrorAlert message={`Could not read the reports: ${loadError}`} retry={load} />;
  if (reports === null) return null;
  if (reports.length === 0) {
    return (
      <div className="problem-reports empty">
        <p className="hint">No problems recorded.</p>
        <OpenLogFolder />
      </div>
    );
  }

  async function remove(report: CrashReport) {
    const title = reportKindTitle(report.kind);
    const yes = await askConfirm({
      title: "Delete this report?",
      message: `"${title}" from ${localDateTime(report.created_at)}`,
      detail: "This can't be undone.",
      confirmLabel: "Delete",
      danger: true,
    });
    if (!yes) return;
    setActionError(null);
    try {
      setReports(await api.deleteCrashReport(report.name));
    } catch (failure) {
      setActionError(errorText(failure));
    }
  }

  async function clearAll() {
    const yes = await askConfirm({
      title: "Delete all problem reports?",
      detail: "Every report in the log folder is deleted, including older ones not listed. This can't be undone.",
      confirmLabel: "Delete all",
      danger: true,
    });
    if (!yes) return;
    setActionError(null);
    try {
      setReports(await api.clearCrashReports());
      setOpen(null);
    } catch (failure) {
      setActionError(errorText(failure));
    }
  }

  return (
    <div className="problem-reports">
      <ul className="problem-list">
        {reports.map((report) => {
          const title = reportKindTitle(report.kind);
          const expanded = open === report.name;
          return (
            <li key={report.name} className={`problem-row${expanded ? " selected" : ""}`}>
              <div className="problem-row-head">
                <button
                  type="button"
                  className="problem-toggle"
                  aria-expanded={expanded}
                  onClick={() => setOpen(expanded ? null : report.name)}
                >
                  {expanded ? <ChevronDown size={15} /> : <ChevronRight size={15} />}
                  <span className="problem-title">{title}</span>
                  <span className="hint">{relativeTime(report.created_at)}</span>
                </button>
                <button
                  type="button"
                  className="icon-button danger-hover"
                  aria-label={`Delete report: ${title}`}
                  title="Delete this report"
                  onClick={() => void remove(report)}
                >
                  <Trash size={15} />
                </button>
              </div>
              {expanded && <ProblemReportView report={report} />}
            </li>
          );
        })}
      </ul>
      {actionError && <p className="alert">{actionError}</p>}
      <div className="row-actions">
        <button type="button" onClick={() => void clearAll()}>
          Clear all
        </button>
        <OpenLogFolder />
      </div>
    </div>
  );
}
