// The GitHub page of the active workspace: the connection, the workspace's repository link, its
// open issues and recent pull requests with their checks, starting work on an issue, and pushing
// the current branch to open a pull request after the user confirmed what will happen.
import { CircleDot, ExternalLink, GitPullRequest, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { api, errorText, openExternal } from "../../api";
import { ErrorAlert, Hero } from "../../components/feedback";
import { Modal } from "../../components/Modal";
import { lastModel, ModelPicker, type ModelChoice } from "../../data/ModelPicker";
import { requestCounter } from "../../lib/counter";
import { relativeTime, shownText } from "../../lib/format";
import type {
  Access,
  GithubStatus,
  Issue,
  IssueDetail,
  PullRequest,
  Repo,
  Workspace,
  WorkspaceRepo,
} from "../../types";
import { lfsPointerNotice } from "../git/gitRules";
import {
  checksText,
  commentsText,
  isGitHubAddress,
  linkNotice,
  openPullOf,
  pullDefaults,
  repoKey,
  repoOptions,
} from "./githubRules";

/** Opens an address outside the app, only when it lies on GitHub's web site. */
export function openGitHubLink(url: string): void {
  if (isGitHubAddress(url)) openExternal(url);
}

function GitHubLinkIcon({ url }: { url: string }) {
  return (
    <button
      type="button"
      className="icon-button"
      title="Open on GitHub"
      aria-label="Open on GitHub"
      onClick={() => openGitHubLink(url)}
    >
      <ExternalLink size={14} />
    </button>
  );
}

const ACCESS_CHOICES: Array<[Access, string]> = [
  ["ask", "Read only"],
  ["edit", "Edit files · commands off"],
  ["agent", "Edit files · commands on"],
];

export function GitHubPage({ workspace }: { workspace: Workspace | null }) {
  const [status, setStatus] = useState<GithubStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    api
      .githubStatus()
      .then((s) => {
        setStatus(s);
        setError(null);
      })
      .catch((failure) => setError(errorText(failure)));
  }, []);
  useEffect(reload, [reload]);
  const signedIn = !!status?.login;

  return (
    <div className="page github-page">
      <Hero title="GitHub" folded={signedIn} summary="What you can do here">
        Browse issues and pull requests, start work on an issue in its own branch, and open a pull request from reviewed
        changes. Local Git keeps working without GitHub; nothing is pushed until you confirm it.
      </Hero>
      {error && <ErrorAlert message={error} />}
      {status && <GitHubConnection status={status} onChanged={reload} />}
      {signedIn &&
        (workspace ? (
          <RepoSection key={workspace.id} workspace={workspace} />
        ) : (
          <p className="hint">
            Open a workspace from <Link to="/">Home</Link> to see its repository.
          </p>
        ))}
    </div>
  );
}

function GitHubConnection({ status, onChanged }: { status: GithubStatus; onChanged: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [token, setToken] = useState("");
  const run = (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    work()
      .then(() => {
        setToken("");
        onChanged();
      })
      .catch((failure) => setError(errorText(failure)))
      .finally(() => setBusy(false));
  };
  if (status.login) {
    const how = status.source === "gh_cli" ? "GitHub CLI login" : "token in your keychain";
    return (
      <section className="github-connection">
        <p>
          Signed in as {shownText(status.login)} ({how}){" "}
          <button
            type="button"
            className="link-button"
            disabled={busy}
            onClick={() => run(() => api.githubDisconnect())}
          >
            Disconnect
          </button>
        </p>
        {error && <ErrorAlert message={error} />}
      </section>
    );
  }
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (token.trim() === "") return;
    run(() => api.githubConnect("token", token));
  };
  return (
    <section className="card github-connection">
      <h2 className="section-title">Connect GitHub</h2>
      {status.error && <ErrorAlert message={status.error} />}
      {error && <ErrorAlert message={error} />}
      <p>
        <button
          type="button"
          className="primary"
          disabled={busy}
          onClick={() => run(() => api.githubConnect("gh_cli", null))}
        >
          Use my GitHub CLI login
        </button>{" "}
        <span className="hint">Uses `gh auth token` when needed; nothing is copied.</span>
      </p>
      <form className="github-token-form" onSubmit={submit}>
        <input
          type="password"
          placeholder="…or paste a personal access token"
          aria-label="GitHub personal access token"
          autoComplete="off"
          value={token}
          onChange={(event) => setToken(event.target.value)}
        />
        <button type="submit" disabled={busy || token.trim() === ""}>
          Connect
        </button>
      </form>
      <p className="hint">
        A pasted token is stored in the system keychain and only sent to api.github.com. A fine-grained token needs read
        access to issues and pull requests, and write access to pull requests to open them.
      </p>
    </section>
  );
}

function RepoSection({ workspace }: { workspace: Workspace }) {
  const [state, setState] = useState<WorkspaceRepo | null>(null);
  const [repos, setRepos] = useState<Repo[]>([]);
  const [reposError, setReposError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [tab, setTab] = useState<"issues" | "pulls">("issues");
  const [error, setError] = useState<string | null>(null);
  const [linking, setLinking] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [pendingInit, setPendingInit] = useState<string | null>(null);
  const loads = useRef(requestCounter());
  const issuesTab = useRef<HTMLButtonElement>(null);
  const pullsTab = useRef<HTMLButtonElement>(null);

  const loadState = useCallback(() => {
    const ticket = loads.current.next();
    api
      .githubWorkspaceRepo(workspace.id)
      .then((loaded) => {
        if (!loads.current.isLatest(ticket)) return;
        setState(loaded);
        setChosen((current) => current ?? (loaded.repo ? repoKey(loaded.repo) : null));
        setError(null);
      })
      .catch((failure) => {
        if (loads.current.isLatest(ticket)) setError(errorText(failure));
      });
  }, [workspace.id]);

  useEffect(() => {
    setChosen(null);
    setNotice(null);
    setPendingInit(null);
    loadState();
    api
      .githubRepos()
      .then((list) => {
        setRepos(list);
        setReposError(null);
      })
      .catch((failure) => {
        setRepos([]);
        setReposError(errorText(failure));
      });
  }, [loadState]);

  const own = state?.repo ?? null;
  const ownKey = own ? repoKey(own) : null;
  const options = repoOptions(own, repos);
  const choice = options.find((r) => repoKey(r) === chosen) ?? null;
  const isOwn = choice !== null && repoKey(choice) === ownKey;

  const link = (key: string | null, init: boolean) => {
    setLinking(true);
    setError(null);
    setNotice(null);
    setPendingInit(null);
    api
      .githubLinkRepo(workspace.id, key, init)
      .then((answer) => {
        if (answer.setup === "needs_init" && key !== null) setPendingInit(key);
        else setNotice(key === null ? null : linkNotice(answer, workspace.name, key));
        setChosen(null);
        loadState();
      })
      .catch((failure) => setError(errorText(failure)))
      .finally(() => setLinking(false));
  };

  const tabKeys = (event: KeyboardEvent) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    const next = tab === "issues" ? "pulls" : "issues";
    setTab(next);
    (next === "issues" ? issuesTab : pullsTab).current?.focus();
  };

  let tie = `${workspace.name} has no GitHub remote`;
  if (state?.repo && state.from === "linked") tie = `${workspace.name} is linked to ${shownText(repoKey(state.repo))}`;
  else if (state?.repo) tie = `${workspace.name}'s origin remote is ${shownText(repoKey(state.repo))}`;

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

function IssuesPanel({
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
  const navigate = useNavigate();
  const [issues, setIssues] = useState<Issue[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [detail, setDetail] = useState<IssueDetail | null>(null);
  const [model, setModel] = useState<ModelChoice | null>(lastModel);
  const [access, setAccess] = useState<Access>("edit");
  const [starting, setStarting] = useState(false);
  const [startNotice, setStartNotice] = useState<{ text: string; session: string | null } | null>(null);
  const lists = useRef(requestCounter());
  const details = useRef(requestCounter());
  const shown = useRef<number | null>(null);

  const open = useCallback(
    (number: number) => {
      setError(null);
      setStartNotice(null);
      const ticket = details.current.next();
      api
        .githubIssue(repo.owner, repo.name, number)
        .then((loaded) => {
          if (!details.current.isLatest(ticket)) return;
          shown.current = number;
          setDetail(loaded);
        })
        .catch((failure) => {
          if (details.current.isLatest(ticket)) setError(errorText(failure));
        });
    },
    [repo.owner, repo.name],
  );

  const load = useCallback(() => {
    setIssues(null);
    setError(null);
    const ticket = lists.current.next();
    const detailsBefore = details.current.next();
    api
      .githubIssues(repo.owner, repo.name)
      .then((list) => {
        if (!lists.current.isLatest(ticket)) return;
        setIssues(list);
        if (list.length > 0 && details.current.isLatest(detailsBefore) && shown.current === null) open(list[0].number);
      })
      .catch((failure) => {
        if (lists.current.isLatest(ticket)) setError(errorText(failure));
      });
  }, [repo.owner, repo.name, open]);
  useEffect(load, [load]);

  const refresh = () => {
    load();
    if (shown.current !== null) open(shown.current);
  };

  const start = (queue: boolean) => {
    if (!detail || !model) return;
    setStarting(true);
    setError(null);
    api
      .githubStartIssue({
        workspaceId: workspace.id,
        owner: repo.owner,
        name: repo.name,
        number: detail.summary.number,
        providerId: model.providerId,
        modelId: model.modelId,
        access,
        queue,
      })
      .then((started) => {
        onStarted();
        if (started.lfs_elsewhere) {
          setStartNotice({
            text: `Switched to ${started.branch}. ${lfsPointerNotice(started.lfs_elsewhere, repoKey(repo))}`,
            session: started.session_id,
          });
        } else if (started.session_id) {
          navigate("/workspace", { state: { session: started.session_id } });
        } else {
          navigate("/queue");
        }
      })
      .catch((failure) => setError(errorText(failure)))
      .finally(() => setStarting(false));
  };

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
          <>
            <h2 className="github-issue-title">
              #{detail.summary.number} {shownText(detail.summary.title)}{" "}
              <GitHubLinkIcon url={detail.summary.html_url} />
            </h2>
            <p className="github-text">{detail.body === "" ? "No description." : detail.body}</p>
            {detail.comments.map((comment, index) => (
              <div key={index} className="github-comment">
                <p className="hint">
                  {shownText(comment.author)} · {relativeTime(comment.created_at)}
                </p>
                <p className="github-text">{comment.body}</p>
              </div>
            ))}
            {canStart ? (
              <div className="card github-start">
                <h3>Start work on this issue</h3>
                <p className="hint">
                  Creates the branch issue-{detail.summary.number}-… and gives the model the issue text, marked as
                  untrusted. Changes still need your approval, and nothing is committed or pushed. A queued issue
                  switches to its branch when it starts, and fails with the reason if uncommitted changes are in the
                  way.
                </p>
                <ModelPicker value={model} onChange={setModel} disabled={starting} />
                <label>
                  Access{" "}
                  <select value={access} onChange={(event) => setAccess(event.target.value as Access)}>
                    {ACCESS_CHOICES.map(([value, label]) => (
                      <option key={value} value={value}>
                        {label}
                      </option>
                    ))}
                  </select>
                </label>
                <div className="github-start-actions">
                  <button
                    type="button"
                    className="primary"
                    disabled={starting || !model?.modelId}
                    onClick={() => start(false)}
                  >
                    Open as chat
                  </button>
                  <button type="button" disabled={starting || !model?.modelId} onClick={() => start(true)}>
                    Add to queue
                  </button>
                </div>
                {startNotice && (
                  <p className="hint github-notice">
                    {startNotice.text}{" "}
                    {startNotice.session ? (
                      <button
                        type="button"
                        className="link-button"
                        onClick={() => navigate("/workspace", { state: { session: startNotice.session } })}
                      >
                        Open the chat
                      </button>
                    ) : (
                      <Link to="/queue">Open the queue</Link>
                    )}
                  </p>
                )}
              </div>
            ) : (
              <p className="hint">Link the open workspace to this repository to start work on its issues.</p>
            )}
          </>
        )}
      </div>
    </div>
  );
}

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

function PullsPanel({ repo }: { repo: Repo }) {
  const [pulls, setPulls] = useState<PullRequest[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const loads = useRef(requestCounter());
  const load = useCallback(() => {
    setPulls(null);
    setError(null);
    const ticket = loads.current.next();
    api
      .githubPulls(repo.owner, repo.name)
      .then((list) => {
        if (loads.current.isLatest(ticket)) setPulls(list);
      })
      .catch((failure) => {
        if (loads.current.isLatest(ticket)) setError(errorText(failure));
      });
  }, [repo.owner, repo.name]);
  useEffect(load, [load]);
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

function PullRequestForm({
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
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [base, setBase] = useState(repo.default_branch);
  const [draft, setDraft] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [pushing, setPushing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [opened, setOpened] = useState<PullRequest | null>(null);
  // The branch's open pull request, once the repository's list has been read; the form waits for it.
  const [existing, setExisting] = useState<{ branch: string; pull: PullRequest | null } | null>(null);

  useEffect(() => {
    const defaults = pullDefaults(branch ?? "");
    setTitle(defaults.title);
    setBody(defaults.body);
    setBase(repo.default_branch);
    setDraft(false);
  }, [branch, repo.default_branch]);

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
