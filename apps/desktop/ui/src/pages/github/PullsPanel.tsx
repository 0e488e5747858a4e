// The Pull requests tab: the repository's recent pull requests with the checks of the open ones.
import { CircleDot, GitPullRequest } from "lucide-react";
import { relativeTime, shownText } from "../../lib/format";
import type { PullRequest, Repo } from "../../types";
import { GitHubList } from "./GitHubList";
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
    <GitHubList
      className="github-pulls"
      title="Recent pull requests"
      refreshLabel="Refresh pull requests"
      onRefresh={load}
      error={error}
      rows={pulls}
      emptyText="No pull requests yet."
      onOpen={(pull) => openGitHubLink(pull.html_url)}
      openTitle="Open on GitHub"
    >
      {(pull) => {
        const tone = pull.state === "open" ? "success" : pull.state === "merged" ? "merged" : "danger";
        return (
          <>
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
          </>
        );
      }}
    </GitHubList>
  );
}
