// The Git page of the active workspace: the branch, staged and unstaged changes with their diffs,
// staging, committing, branches and the recent commits. Files that may hold secrets are staged and
// committed only after the user confirms it here.
import { ArrowLeft, FolderOpen, GitBranch, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { api, errorText, onResync, useAppEvents } from "../../api";
import { DiffView } from "../../components/DiffView";
import { EmptyState, ErrorAlert } from "../../components/feedback";
import { Modal } from "../../components/Modal";
import { useElementWidth } from "../../components/paneHooks";
import { requestCounter } from "../../lib/counter";
import { commitMessageDraftKey, useDraft } from "../../lib/drafts";
import { relativeTime } from "../../lib/format";
import { shortcutModifier } from "../../lib/platform";
import { checkFolder, useFolderGone } from "../../state/folderGone";
import type { BranchEntry, GitStatus, LogEntry, StatusEntry, Workspace } from "../../types";
import {
  aheadBehindText,
  changeLetter,
  commitButtonText,
  fileLists,
  gitErrorText,
  lfsPointerNotice,
  sameSelection,
  secretConfirmTexts,
  stageAllHint,
  unstagePaths,
  workspacePath,
  type Selection,
  type Side,
} from "./gitRules";

const LOG_LIMIT = 20;
const ONE_PANE_BELOW_PX = 700;

interface SecretConfirm {
  files: string[];
  action: "stage" | "commit";
}

export function GitPage({ workspace }: { workspace: Workspace | null }) {
  if (!workspace) {
    return (
      <div className="page page-narrow">
        <EmptyState icon={<FolderOpen size={32} />} title="No workspace open">
          Open a folder from <Link to="/">Home</Link> to see its Git status.
        </EmptyState>
      </div>
    );
  }
  return <GitWorkspace workspace={workspace} />;
}

function GitWorkspace({ workspace }: { workspace: Workspace }) {
  const workspaceId = workspace.id;
  const navigate = useNavigate();
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [branches, setBranches] = useState<BranchEntry[]>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [repoLoadError, setRepoLoadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [diff, setDiff] = useState<{ of: Selection; text: string } | null>(null);
  const [commitMessage, setCommitMessage] = useDraft(commitMessageDraftKey(workspaceId));
  const [newBranchName, setNewBranchName] = useState("");
  const [secretConfirm, setSecretConfirm] = useState<SecretConfirm | null>(null);
  const [pageRef, paneWidth] = useElementWidth();
  const loads = useRef(requestCounter()).current;
  const diffs = useRef(requestCounter()).current;

  const load = useCallback(async () => {
    const ticket = loads.next();
    try {
      const next = await api.gitStatus(workspaceId);
      if (!loads.isLatest(ticket)) return;
      setStatus(next);
      // No repository may mean no folder at all; the shell then says the folder is gone.
      if (!next.is_repo) await checkFolder(workspaceId);
      if (next.is_repo) {
        const [nextBranches, nextLog] = await Promise.all([
          api.gitBranches(workspaceId),
          api.gitLog(workspaceId, LOG_LIMIT),
        ]);
        if (!loads.isLatest(ticket)) return;
        setBranches(nextBranches);
        setLog(nextLog);
      }
      setLoaded(true);
      setRepoLoadError(null);
    } catch (error) {
      if (loads.isLatest(ticket)) setRepoLoadError(errorText(error));
    }
  }, [loads, workspaceId]);

  const folderGone = useFolderGone(workspaceId);
  useEffect(() => {
    void load();
  }, [load, folderGone]);
  useEffect(() => {
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    const stopResync = onResync(() => void load());
    return () => {
      window.removeEventListener("focus", onFocus);
      stopResync();
    };
  }, [load]);

  useAppEvents((event) => {
    if ((event.type === "git_changed" || event.type === "files_changed") && event.workspace_id === workspaceId) {
      void load();
    }
  });

  // The diff follows the selection and every new status; only the newest answer is kept.
  useEffect(() => {
    if (!selection) return;
    const ticket = diffs.next();
    const of = selection;
    api.gitDiff(workspaceId, of.path, of.staged, of.untracked).then(
      (text) => diffs.isLatest(ticket) && setDiff({ of, text }),
      (error) => diffs.isLatest(ticket) && setDiff({ of, text: `Could not load diff: ${errorText(error)}` }),
    );
  }, [diffs, selection, status, workspaceId]);

  const lists = useMemo(() => fileLists(status?.files ?? []), [status]);
  const prefix = status?.prefix ?? "";

  /** Runs one action: busy meanwhile, its error shown, the page read again after success. */
  async function act(action: () => Promise<unknown>): Promise<boolean> {
    setBusy(true);
    setActionError(null);
    setNotice(null);
    try {
      await action();
      await load();
      return true;
    } catch (error) {
      setActionError(gitErrorText(error));
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function stage(paths: string[], allowProtected: boolean, moveSelection?: string) {
    const done = await act(() => api.gitStage(workspaceId, paths, allowProtected));
    if (done && moveSelection !== undefined && selection?.path === moveSelection) {
      setSelection({ path: moveSelection, staged: true, untracked: false });
    }
  }

  function stageOne(entry: StatusEntry) {
    if (entry.protection) setSecretConfirm({ files: [entry.path], action: "stage" });
    else void stage([entry.path], false, entry.path);
  }

  async function unstage(entries: StatusEntry[]) {
    const done = await act(() => api.gitUnstage(workspaceId, unstagePaths(entries)));
    const moved = entries.find((e) => e.path === selection?.path);
    // An added file leaves the index altogether and is untracked from now on.
    if (done && moved) setSelection({ path: moved.path, staged: false, untracked: moved.staged === "added" });
  }

  async function commit(allowProtected: boolean) {
    const done = await act(() => api.gitCommit(workspaceId, commitMessage, allowProtected));
    if (done) {
      setCommitMessage("");
      setSelection(null);
    }
  }

  const canCommit = !busy && lists.staged.length > 0 && commitMessage.trim() !== "";
  function pressCommit() {
    if (!canCommit) return;
    if (lists.protectedStaged.length > 0) {
      setSecretConfirm({ files: lists.protectedStaged.map((e) => e.path), action: "commit" });
    } else {
      void commit(false);
    }
  }

  function confirmSecrets() {
    const confirmed = secretConfirm;
    setSecretConfirm(null);
    if (!confirmed) return;
    if (confirmed.action === "stage") void stage(confirmed.files, true, confirmed.files[0]);
    else void commit(true);
  }

  function switchTo(name: string) {
    void act(async () => {
      const lfs = await api.gitSwitchBranch(workspaceId, name, false);
      if (lfs) setNotice(`Switched to ${name}. ${lfsPointerNotice(lfs, "the origin")}`);
    });
  }

  async function createBranch(event: FormEvent) {
    event.preventDefault();
    const name = newBranchName.trim();
    if (!name || busy) return;
    if (await act(() => api.gitSwitchBranch(workspaceId, name, true))) setNewBranchName("");
  }

  if (status && !status.is_repo && folderGone) return <div className="page page-narrow" />;
  if (status && !status.is_repo) {
    return (
      <div className="page page-narrow">
        <EmptyState icon={<GitBranch size={32} />} title="Not a Git repository">
          {workspace.name} is not inside a Git repository.
        </EmptyState>
      </div>
    );
  }

  const onePane = paneWidth > 0 && paneWidth < ONE_PANE_BELOW_PX;
  const current = branches.find((b) => b.current);
  const placeholderBranch = status?.branch ?? (status ? "(detached)" : repoLoadError ? "Unknown" : "Loading…");
  const hint = stageAllHint(lists.protectedChanges.length);
  const selectedEntry = selection ? status?.files.find((f) => f.path === selection.path) : undefined;
  const shownDiff = diff && sameSelection(diff.of, selection) ? diff.text : null;

  const fileRow = (entry: StatusEntry, side: Side) => {
    const { letter, tone } = changeLetter(entry, side);
    const selected = selection?.path === entry.path && selection.staged === (side === "staged");
    return (
      <li key={`${side}:${entry.path}`} className={`git-file${selected ? " selected" : ""}`}>
        <button
          type="button"
          className="git-file-main"
          aria-current={selected ? "true" : undefined}
          title={entry.orig_path ? `${entry.orig_path} → ${entry.path}` : entry.path}
          onClick={() =>
            setSelection({
              path: entry.path,
              staged: side === "staged",
              untracked: side === "changes" && entry.untracked,
            })
          }
        >
          <span className={`git-letter code-${letter} tone-${tone}`} aria-hidden="true">
            {letter}
          </span>
          <span className="git-file-path mono">{entry.path}</span>
          {entry.protection && (
            <span className="badge neutral" title={entry.protection}>
              secrets?
            </span>
          )}
        </button>
        {side === "staged" ? (
          <button
            type="button"
            className="git-file-action"
            aria-label={`Unstage ${entry.path}`}
            disabled={busy}
            onClick={() => void unstage([entry])}
          >
            Unstage
          </button>
        ) : (
          <button
            type="button"
            className="git-file-action"
            aria-label={`Stage ${entry.path}`}
            disabled={busy}
            onClick={() => stageOne(entry)}
          >
            Stage
          </button>
        )}
      </li>
    );
  };

  const listBody = (entries: StatusEntry[], side: Side) => {
    if (!loaded) return repoLoadError ? null : <p className="hint">Loading…</p>;
    if (side === "changes" && status?.files.length === 0) return <p className="hint">Working tree clean.</p>;
    return entries.length > 0 ? <ul className="git-files">{entries.map((e) => fileRow(e, side))}</ul> : null;
  };

  const sideColumn = (
    <div className="git-side">
      <section className="git-commit-box" aria-label="Commit">
        <textarea
          aria-label="Commit message"
          placeholder={`Commit message (${shortcutModifier()}Enter to commit)`}
          value={commitMessage}
          rows={3}
          onChange={(event) => setCommitMessage(event.target.value)}
          onKeyDown={(event: KeyboardEvent<HTMLTextAreaElement>) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              pressCommit();
            }
          }}
        />
        <button type="button" className="primary" disabled={!canCommit} onClick={pressCommit}>
          {commitButtonText(lists.staged.length)}
        </button>
      </section>
      <section className="git-section">
        <div className="git-section-head">
          <h3 className="section-title">Staged ({lists.staged.length})</h3>
          {lists.staged.length > 0 && (
            <button type="button" className="link-button" disabled={busy} onClick={() => void unstage(lists.staged)}>
              Unstage all
            </button>
          )}
        </div>
        {listBody(lists.staged, "staged")}
      </section>
      <section className="git-section">
        <div className="git-section-head">
          <h3 className="section-title">Changes ({lists.changes.length})</h3>
          {lists.plainChanges.length > 0 && (
            <button
              type="button"
              className="link-button"
              disabled={busy}
              onClick={() =>
                void stage(
                  lists.plainChanges.map((e) => e.path),
                  false,
                )
              }
            >
              Stage all
            </button>
          )}
        </div>
        {hint && lists.plainChanges.length > 0 && <p className="hint git-stage-hint">{hint}</p>}
        {listBody(lists.changes, "changes")}
      </section>
      <section className="git-section">
        <h3 className="section-title">Recent commits</h3>
        {loaded &&
          (log.length === 0 ? (
            <p className="hint">No commits yet.</p>
          ) : (
            <ul className="git-log">
              {log.map((entry) => (
                <li key={entry.hash} className="git-commit" title={entry.hash}>
                  <span className="git-commit-hash mono">{entry.short_hash}</span>
                  <span className="git-commit-subject">{entry.subject}</span>
                  <span className="git-commit-meta">
                    {entry.author} · {relativeTime(entry.date)}
                  </span>
                </li>
              ))}
            </ul>
          ))}
      </section>
    </div>
  );

  const openPath = selection ? workspacePath(selection.path, prefix) : null;
  const diffPane = (
    <div className="git-diff-pane">
      {selection ? (
        <>
          <div className="git-diff-head">
            {onePane && (
              <button type="button" className="git-back" onClick={() => setSelection(null)}>
                <ArrowLeft size={14} aria-hidden="true" />
                Back
              </button>
            )}
            <span className="git-diff-path mono">{selection.path}</span>
            <span className="badge neutral">
              {selection.staged ? "staged" : selection.untracked ? "new file" : "not staged"}
            </span>
            {selectedEntry?.protection ? (
              <span className="hint">Not opened in Praxle: {selectedEntry.protection}</span>
            ) : (
              openPath !== null && (
                <button
                  type="button"
                  className="link-button"
                  onClick={() => navigate("/workspace", { state: { open: openPath } })}
                >
                  Open in editor
                </button>
              )
            )}
          </div>
          <div className="git-diff-body">
            {shownDiff === null ? <p className="hint">Loading…</p> : <DiffView diff={shownDiff} />}
          </div>
        </>
      ) : (
        <p className="hint git-diff-none">Select a file to see its changes.</p>
      )}
    </div>
  );

  const confirmTexts = secretConfirm && secretConfirmTexts(secretConfirm.action, secretConfirm.files.length);

  return (
    <div className={`page git-page${onePane ? " one-pane" : ""}`} ref={pageRef}>
      <header className="git-header">
        <h1>Git</h1>
        <label className="git-branch">
          <GitBranch size={14} aria-hidden="true" />
          <select
            aria-label="Branch"
            value={current?.name ?? ""}
            disabled={busy || !loaded}
            onChange={(event) => event.target.value && switchTo(event.target.value)}
          >
            {!current && <option value="">{placeholderBranch}</option>}
            {branches.map((b) => (
              <option key={b.name} value={b.name}>
                {b.name}
              </option>
            ))}
          </select>
        </label>
        {status?.upstream && (status.ahead > 0 || status.behind > 0) && (
          <span className="git-ahead-behind">{aheadBehindText(status.ahead, status.behind, status.upstream)}</span>
        )}
        <button type="button" className="icon-button" aria-label="Refresh" title="Refresh" onClick={() => void load()}>
          <RefreshCw size={14} />
        </button>
        <form className="git-new-branch" onSubmit={(event) => void createBranch(event)}>
          <input
            aria-label="New branch name"
            placeholder="new-branch-name"
            spellCheck={false}
            value={newBranchName}
            onChange={(event) => setNewBranchName(event.target.value)}
          />
          <button type="submit" disabled={busy || newBranchName.trim() === ""}>
            Create branch
          </button>
        </form>
      </header>
      {actionError ? (
        <div role="alert" className="alert">
          {actionError}
        </div>
      ) : (
        repoLoadError && (
          <ErrorAlert message={`Could not read the repository: ${repoLoadError}`} retry={() => void load()} />
        )
      )}
      {notice && <p className="hint git-notice">{notice}</p>}
      <div className="git-body">
        {(!onePane || !selection) && sideColumn}
        {(!onePane || selection) && diffPane}
      </div>
      {secretConfirm && confirmTexts && (
        <Modal
          label={confirmTexts.title}
          className="modal-small"
          onClose={() => setSecretConfirm(null)}
          closeOnBackdrop
        >
          <h2>{confirmTexts.title}</h2>
          <p>{confirmTexts.text}</p>
          <ul className="git-confirm-files">
            {secretConfirm.files.map((path) => (
              <li key={path} className="mono">
                {path}
              </li>
            ))}
          </ul>
          <div className="modal-footer">
            <button type="button" onClick={() => setSecretConfirm(null)}>
              Cancel
            </button>
            <button type="button" className="primary" onClick={confirmSecrets}>
              {confirmTexts.confirm}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
