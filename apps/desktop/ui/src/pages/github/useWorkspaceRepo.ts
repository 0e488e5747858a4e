// The repository of a workspace on the GitHub page: its origin or linked repository, the user's
// other repositories it may be linked to, and linking it (with the offer to start Git first).
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../../api";
import { requestCounter } from "../../lib/counter";
import { shownText } from "../../lib/format";
import type { Repo, Workspace, WorkspaceRepo } from "../../types";
import { linkNotice, repoKey, repoOptions } from "./githubRules";

export function useWorkspaceRepo(workspace: Workspace) {
  const [state, setState] = useState<WorkspaceRepo | null>(null);
  const [repos, setRepos] = useState<Repo[]>([]);
  const [reposError, setReposError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [linking, setLinking] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [pendingInit, setPendingInit] = useState<string | null>(null);
  const loads = useRef(requestCounter());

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

  let tie = `${workspace.name} has no GitHub remote`;
  if (state?.repo && state.from === "linked") tie = `${workspace.name} is linked to ${shownText(repoKey(state.repo))}`;
  else if (state?.repo) tie = `${workspace.name}'s origin remote is ${shownText(repoKey(state.repo))}`;

  return {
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
  };
}
