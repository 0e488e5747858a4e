// The lists of a repository on the GitHub page: its open issues with the one read, starting work on
// an issue, and its recent pull requests. A later request wins over an earlier one.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { api, errorText } from "../../api";
import { lastModel, type ModelChoice } from "../../data/ModelPicker";
import { requestCounter } from "../../lib/counter";
import type { Access, Issue, IssueDetail, PullRequest, Repo, Workspace } from "../../types";
import { lfsPointerNotice } from "../git/gitRules";
import { repoKey } from "./githubRules";

/** The open issues and the issue read; the first is read once the list arrives. */
export function useIssues(repo: Repo, onOpen: () => void, setError: (text: string | null) => void) {
  const [issues, setIssues] = useState<Issue[] | null>(null);
  const [detail, setDetail] = useState<IssueDetail | null>(null);
  const lists = useRef(requestCounter());
  const details = useRef(requestCounter());
  const shown = useRef<number | null>(null);

  const open = useCallback(
    (number: number) => {
      setError(null);
      onOpen();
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
    [repo.owner, repo.name, onOpen, setError],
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
  }, [repo.owner, repo.name, open, setError]);
  useEffect(load, [load]);

  const refresh = () => {
    load();
    if (shown.current !== null) open(shown.current);
  };

  return { issues, detail, open, refresh };
}

/** Starting work on an issue: as a chat opened at once, or as a queued task. */
export function useStartIssue({
  workspace,
  repo,
  onStarted,
  setError,
}: {
  workspace: Workspace;
  repo: Repo;
  onStarted: () => void;
  setError: (text: string | null) => void;
}) {
  const navigate = useNavigate();
  const [model, setModel] = useState<ModelChoice | null>(lastModel);
  const [access, setAccess] = useState<Access>("edit");
  const [starting, setStarting] = useState(false);
  const [startNotice, setStartNotice] = useState<{ text: string; session: string | null } | null>(null);
  const clearNotice = useCallback(() => setStartNotice(null), []);

  const start = (detail: IssueDetail, queue: boolean) => {
    if (!model) return;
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

  return { model, setModel, access, setAccess, starting, startNotice, clearNotice, start };
}

/** The repository's recent pull requests. */
export function usePulls(repo: Repo) {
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
  return { pulls, error, load };
}
