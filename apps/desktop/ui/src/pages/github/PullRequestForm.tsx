// The pull request from the workspace's branch: its title, description, base and draft switch,
// and the push after the user confirmed what will happen; or the branch's open pull request.
import { useEffect, useState } from "react";
import { api, errorText } from "../../api";
import { ErrorAlert } from "../../components/feedback";
import { Modal } from "../../components/Modal";
import { shownText } from "../../lib/format";
import type { PullRequest, Repo, Workspace, WorkspaceRepo } from "../../types";
import { openPullOf, pullDefaults, repoKey } from "./githubRules";
import { openGitHubLink } from "./githubLinks";

export function PullRequestForm({
  workspace,
  state,
  repo,
  onDone,
}: {
  workspace: Workspace;
  state: WorkspaceRepo;
  repo: Repo;
  onDone: () => void;
}) {
  const branch = state.current_branch;
  const { title, setTitle, body, setBody, base, setBase, draft, setDraft } = usePullFields(branch, repo);
  const [confirming, setConfirming] = useState(false);
  const [pushing, setPushing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [opened, setOpened] = useState<PullRequest | null>(null);
  const existing = useBranchPull(branch, repo);

  if (opened) {
    return (
      <p className="github-opened">
        Opened pull request #{opened.number} {shownText(opened.title)}{" "}
        <button type="button" className="link-button" onClick={() => openGitHubLink(opened.html_url)}>
          View on GitHub
        </button>
      </p>
    );
  }
  if (!branch || branch === repo.default_branch) return null;
  if (existing?.branch !== branch) return null;
  if (existing.pull) {
    const pull = existing.pull;
    return (
      <p className="github-opened">
        {branch} already has an open pull request: #{pull.number} {pull.title}{" "}
        <button type="button" className="link-button" onClick={() => openGitHubLink(pull.html_url)}>
          View on GitHub
        </button>
      </p>
    );
  }

  const pushAndCreate = () => {
    setPushing(true);
    setError(null);
    api
      .githubCreatePull(workspace.id, { title, body, base, draft, origin: state.origin ?? "", branch })
      .then((pull) => setOpened(pull))
      .catch((failure) => setError(errorText(failure)))
      .finally(() => {
        setPushing(false);
        setConfirming(false);
        onDone();
      });
  };

  return (
    <section className="card github-pull-form">
      <h2 className="section-title">Pull request from {branch}</h2>
      <p className="hint">
        Commit your reviewed changes on the Git page first.{" "}
        {state.has_upstream ? `${state.ahead} commit(s) not pushed yet.` : "This branch has not been pushed yet."}
      </p>
      <label>
        Title <input value={title} onChange={(event) => setTitle(event.target.value)} />
      </label>
      <label>
        Description <textarea rows={4} value={body} onChange={(event) => setBody(event.target.value)} />
      </label>
      <label>
        Into <input className="mono" value={base} onChange={(event) => setBase(event.target.value)} />
      </label>
      <label>
        <input type="checkbox" checked={draft} onChange={(event) => setDraft(event.target.checked)} /> Draft
      </label>
      {error && <ErrorAlert message={error} />}
      <button type="button" className="primary" disabled={title.trim() === ""} onClick={() => setConfirming(true)}>
        Create pull request…
      </button>
      {confirming && (
        <Modal
          label="Push and open a pull request?"
          className="modal-small"
          onClose={pushing ? undefined : () => setConfirming(false)}
        >
          <h2>Push and open a pull request?</h2>
          <ul>
            <li>
              Push the branch {branch} to origin ({state.origin === null ? "not set" : shownText(state.origin)}) using
              your Git credentials.
            </li>
            <li>
              Open a {draft ? "draft " : ""}pull request in {repoKey(repo)} into {base} titled “{title}”.
            </li>
          </ul>
          <p className="hint">Nothing else is pushed. You can close the pull request on GitHub at any time.</p>
          <div className="modal-footer">
            <button type="button" disabled={pushing} onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="primary" disabled={pushing} onClick={pushAndCreate}>
              {pushing ? "Pushing…" : "Push and create"}
            </button>
          </div>
        </Modal>
      )}
    </section>
  );
}

/** The form's fields, filled again from the branch's name whenever the branch changes. */
function usePullFields(branch: string | null, repo: Repo) {
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [base, setBase] = useState(repo.default_branch);
  const [draft, setDraft] = useState(false);
  useEffect(() => {
    const defaults = pullDefaults(branch ?? "");
    setTitle(defaults.title);
    setBody(defaults.body);
    setBase(repo.default_branch);
    setDraft(false);
  }, [branch, repo.default_branch]);
  return { title, setTitle, body, setBody, base, setBase, draft, setDraft };
}

/** The branch's open pull request, once the repository's list has been read; the form waits for it. */
function useBranchPull(branch: string | null, repo: Repo) {
  const [existing, setExisting] = useState<{ branch: string; pull: PullRequest | null } | null>(null);
  useEffect(() => {
    if (!branch || branch === repo.default_branch) return;
    let live = true;
    api.githubPulls(repo.owner, repo.name).then(
      (pulls) => {
        if (live) setExisting({ branch, pull: openPullOf(pulls, branch) });
      },
      // Without the list the form is offered; GitHub itself refuses a second request.
      () => {
        if (live) setExisting({ branch, pull: null });
      },
    );
    return () => {
      live = false;
    };
  }, [branch, repo.owner, repo.name, repo.default_branch]);
  return existing;
}
