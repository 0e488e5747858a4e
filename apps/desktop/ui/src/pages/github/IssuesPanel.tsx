// The Issues tab: the open issues, the one being read with its comments, and starting work on it.
import { RefreshCw } from "lucide-react";
import { useState } from "react";
import { ErrorAlert } from "../../components/feedback";
import { relativeTime, shownText } from "../../lib/format";
import type { Repo, Workspace } from "../../types";
import { commentsText } from "./githubRules";
import { IssueDetailView } from "./IssueDetailView";
import { useIssues, useStartIssue } from "./useGitHubLists";

export function IssuesPanel({
  workspace,
  repo,
  canStart,
  onStarted,
}: {
  workspace: Workspace;
  repo: Repo;
  canStart: boolean;
  onStarted: () => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const starting = useStartIssue({ workspace, repo, onStarted, setError });
  const { issues, detail, open, refresh } = useIssues(repo, starting.clearNotice, setError);

  return (
    <div className="github-issues">
      <div className="github-issue-list">
        <div className="git-section-head">
          <h2 className="section-title">{issues ? `Open issues (${issues.length})` : "Open issues"}</h2>
          <button
            type="button"
            className="icon-button"
            aria-label="Refresh issues"
            title="Refresh issues"
            onClick={refresh}
          >
            <RefreshCw size={14} />
          </button>
        </div>
        {error && <ErrorAlert message={error} />}
        {!issues && !error && <p className="hint">Loading…</p>}
        {issues && issues.length === 0 && <p className="hint">No open issues.</p>}
        {issues?.map((issue) => (
          <button
            key={issue.number}
            type="button"
            className={`github-row${detail?.summary.number === issue.number ? " selected" : ""}`}
            onClick={() => open(issue.number)}
          >
            <span className="github-row-title">
              #{issue.number} {shownText(issue.title)}
            </span>
            <span className="hint">
              {shownText(issue.author)} · {relativeTime(issue.updated_at)}
              {commentsText(issue.comments)}
            </span>
            {issue.labels.map((label) => (
              <span key={label} className="badge neutral">
                {shownText(label)}
              </span>
            ))}
          </button>
        ))}
      </div>
      <div className="github-issue-detail">
        {!detail ? (
          <p className="hint">Select an issue to read it.</p>
        ) : (
          <IssueDetailView detail={detail} canStart={canStart} starting={starting} />
        )}
      </div>
    </div>
  );
}
