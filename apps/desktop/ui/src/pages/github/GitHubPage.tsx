// The GitHub page of the active workspace: the connection, the workspace's repository link, its
// open issues and recent pull requests with their checks, starting work on an issue, and pushing
// the current branch to open a pull request after the user confirmed what will happen.
import { useCallback, useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { api, errorText } from "../../api";
import { ErrorAlert, Hero } from "../../components/feedback";
import type { GithubStatus, Workspace } from "../../types";
import { GitHubConnection } from "./GitHubConnection";
import { RepoSection } from "./RepoSection";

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
