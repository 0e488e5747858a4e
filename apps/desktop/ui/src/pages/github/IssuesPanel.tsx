// The Issues tab: the open issues, the one being read with its comments, and starting work on it.
import { useState } from "react";
import { relativeTime, shownText } from "../../lib/format";
import type { Repo, Workspace } from "../../types";
import { GitHubList } from "./GitHubList";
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
      <GitHubList
        className="github-issue-list"
        title={issues ? `Open issues (${issues.length})` : "Open issues"}
        refreshLabel="Refresh issues"
        onRefresh={refresh}
        error={error}
        rows={issues}
        emptyText="No open issues."
        onOpen={(issue) => open(issue.number)}
        isSelected={(issue) => detail?.summary.number === issue.number}
      >
        {(issue) => (
          <>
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
          </>
        )}
      </GitHubList>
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
