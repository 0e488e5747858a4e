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

export function RepoSection({ workspace }: { workspace: Workspace }) {
  const {
    state,
    ownKey,
    options,
    choice,
    isOwn,
    chosen,
    setChosen,
    reposError,
    error,
    linking,
    notice,
    pendingInit,
    link,
    loadState,
    tie,
  } = useWorkspaceRepo(workspace);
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
      {reposError && (
        <p className="hint">Could not list your repositories, so only this workspace's is offered: {reposError}</p>
      )}
      <div className="github-repo-head">
        <label>
          Repository{" "}
          <select value={chosen ?? ""} onChange={(event) => setChosen(event.target.value || null)}>
            {chosen === null && <option value="">Choose a repository</option>}
            {options.map((r) => (
              <option key={repoKey(r)} value={repoKey(r)}>
                {repoKey(r) === ownKey ? `${shownText(repoKey(r))} (${workspace.name})` : shownText(repoKey(r))}
              </option>
            ))}
          </select>
        </label>
        {choice && <GitHubLinkIcon url={choice.html_url} />}
        <span className="hint">{tie}</span>
        {choice && !isOwn && (
          <button type="button" disabled={linking} onClick={() => link(repoKey(choice), false)}>
            {linking ? "Linking…" : `Link ${workspace.name} to this repository`}
          </button>
        )}
        {state?.from === "linked" && (
          <button type="button" className="link-button" disabled={linking} onClick={() => link(null, false)}>
            Use origin instead
          </button>
        )}
      </div>
      {error && <ErrorAlert message={error} />}
      {notice && <p className="hint github-notice">{notice}</p>}
      {pendingInit && (
        <p className="hint github-notice">
          {workspace.name} has files but no Git, so nothing was changed.{" "}
          <button type="button" disabled={linking} onClick={() => link(pendingInit, true)}>
            Start Git here with {pendingInit} as origin
          </button>
        </p>
      )}
      {isOwn && state && choice && (
        <PullRequestForm workspace={workspace} state={state} repo={choice} onDone={loadState} />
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
              onStarted={loadState}
            />
          ) : (
            <PullsPanel key={repoKey(choice)} repo={choice} />
          )}
        </>
      )}
    </section>
  );
}
