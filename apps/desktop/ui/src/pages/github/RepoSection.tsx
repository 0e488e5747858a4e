// The workspace's repository: choosing and linking it, the pull request form for its branch, and
// its issues and pull requests in two tabs.
import { useRef, useState, type KeyboardEvent } from "react";
import { ErrorAlert } from "../../components/feedback";
import { shownText } from "../../lib/format";
import type { Workspace } from "../../types";
import { repoKey } from "./githubRules";
import { GitHubLinkIcon } from "./githubLinks";
import { IssuesPanel } from "./IssuesPanel";
import { PullRequestForm } from "./PullRequestForm";
import { PullsPanel } from "./PullsPanel";
import { useWorkspaceRepo } from "./useWorkspaceRepo";

/** What the page knows about the workspace's repository, as the hook gives it. */
type WorkspaceRepoView = ReturnType<typeof useWorkspaceRepo>;

export function RepoSection({ workspace }: { workspace: Workspace }) {
  const repo = useWorkspaceRepo(workspace);
  const { state, choice, isOwn } = repo;
  const [tab, setTab] = useState<"issues" | "pulls">("issues");
  const issuesTab = useRef<HTMLButtonElement>(null);
  const pullsTab = useRef<HTMLButtonElement>(null);

  const tabKeys = (event: KeyboardEvent) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    const next = tab === "issues" ? "pulls" : "issues";
    setTab(next);
    (next === "issues" ? issuesTab : pullsTab).current?.focus();
  };

  return (
    <section className="github-repo">
      <RepoChoice workspace={workspace} repo={repo} />
      {isOwn && state && choice && (
        <PullRequestForm workspace={workspace} state={state} repo={choice} onDone={repo.loadState} />
      )}
      {choice && (
        <>
          <div className="github-tabs" role="tablist" aria-label="Issues or pull requests" onKeyDown={tabKeys}>
            <button
              ref={issuesTab}
              type="button"
              role="tab"
              aria-selected={tab === "issues"}
              tabIndex={tab === "issues" ? 0 : -1}
              onClick={() => setTab("issues")}
            >
              Issues
            </button>
            <button
              ref={pullsTab}
              type="button"
              role="tab"
              aria-selected={tab === "pulls"}
              tabIndex={tab === "pulls" ? 0 : -1}
              onClick={() => setTab("pulls")}
            >
              Pull requests
            </button>
          </div>
          {tab === "issues" ? (
            <IssuesPanel
              key={repoKey(choice)}
              workspace={workspace}
              repo={choice}
              canStart={isOwn}
              onStarted={repo.loadState}
            />
          ) : (
            <PullsPanel key={repoKey(choice)} repo={choice} />
          )}
        </>
      )}
    </section>
  );
}

/** Choosing the repository and linking the workspace to it, with what that last did. */
function RepoChoice({ workspace, repo }: { workspace: Workspace; repo: WorkspaceRepoView }) {
  const choice = repo.choice;
  return (
    <>
      {repo.reposError && (
        <p className="hint">Could not list your repositories, so only this workspace's is offered: {repo.reposError}</p>
      )}
      <div className="github-repo-head">
        <label>
          Repository{" "}
          <select value={repo.chosen ?? ""} onChange={(event) => repo.setChosen(event.target.value || null)}>
            {repo.chosen === null && <option value="">Choose a repository</option>}
            {repo.options.map((r) => (
              <option key={repoKey(r)} value={repoKey(r)}>
                {repoKey(r) === repo.ownKey ? `${shownText(repoKey(r))} (${workspace.name})` : shownText(repoKey(r))}
              </option>
            ))}
          </select>
        </label>
        {choice && <GitHubLinkIcon url={choice.html_url} />}
        <span className="hint">{repo.tie}</span>
        {choice && !repo.isOwn && (
          <button type="button" disabled={repo.linking} onClick={() => repo.link(repoKey(choice), false)}>
            {repo.linking ? "Linking…" : `Link ${workspace.name} to this repository`}
          </button>
        )}
        {repo.state?.from === "linked" && (
          <button type="button" className="link-button" disabled={repo.linking} onClick={() => repo.link(null, false)}>
            Use origin instead
          </button>
        )}
      </div>
      {repo.error && <ErrorAlert message={repo.error} />}
      {repo.notice && <p className="hint github-notice">{repo.notice}</p>}
      {repo.pendingInit && (
        <p className="hint github-notice">
          {workspace.name} has files but no Git, so nothing was changed.{" "}
          <button type="button" disabled={repo.linking} onClick={() => repo.link(repo.pendingInit, true)}>
            Start Git here with {repo.pendingInit} as origin
          </button>
        </p>
      )}
    </>
  );
}
