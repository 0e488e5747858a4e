// The Pull requests tab: the repository's recent pull requests with the checks of the open ones.
import { CircleDot, GitPullRequest, RefreshCw } from "lucide-react";
import { ErrorAlert } from "../../components/feedback";
import { relativeTime, shownText } from "../../lib/format";
import type { PullRequest, Repo } from "../../types";
import { checksText } from "./githubRules";
import { openGitHubLink } from "./githubLinks";
import { usePulls } from "./useGitHubLists";

export function ChecksBadge({ checks }: { checks: PullRequest["checks"] | null }) {
  const text = checksText(checks);
  if (!checks || checks.state === "none") return <span className="hint">{text}</span>;
  const tone = checks.state === "success" ? "success" : checks.state === "failure" ? "danger" : "warning";
  return (
    <span className={`github-checks ${tone}`}>
      <CircleDot size={12} /> {text}
    </span>
  );
}

export function PullsPanel({ repo }: { repo: Repo }) {
  const { pulls, error, load } = usePulls(repo);
  return (
    <div className="github-pulls">
      <div className="git-section-head">
        <h2 className="section-title">Recent pull requests</h2>
        <button
          type="button"
          className="icon-button"
          aria-label="Refresh pull requests"
          title="Refresh pull requests"
          onClick={load}
        >
          <RefreshCw size={14} />
        </button>
      </div>
      {error && <ErrorAlert message={error} />}
      {!pulls && !error && <p className="hint">Loading…</p>}
      {pulls && pulls.length === 0 && <p className="hint">No pull requests yet.</p>}
      {pulls?.map((pull) => {
        const tone = pull.state === "open" ? "success" : pull.state === "merged" ? "merged" : "danger";
        return (
          <button
            key={pull.number}
            type="button"
            className="github-row"
            title="Open on GitHub"
            onClick={() => openGitHubLink(pull.html_url)}
          >
            <GitPullRequest size={14} className={`github-state ${tone}`} />
            <span className="github-row-title">
              #{pull.number} {shownText(pull.title)}
            </span>
            <span className="badge neutral">{pull.state === "open" && pull.draft ? "draft" : pull.state}</span>
            <span className="mono">
              {shownText(pull.head)} → {shownText(pull.base)}
            </span>
            <span className="hint">
              · {shownText(pull.author)} · {relativeTime(pull.updated_at)}
              {pull.state === "open" && " · "}
            </span>
            {pull.state === "open" && <ChecksBadge checks={pull.checks} />}
          </button>
        );
      })}
    </div>
  );
}
