// The GitHub account: who is signed in and how, or the two ways to connect.
import { useState, type FormEvent } from "react";
import { api, errorText } from "../../api";
import { ErrorAlert } from "../../components/feedback";
import { shownText } from "../../lib/format";
import type { GithubStatus } from "../../types";

export function GitHubConnection({ status, onChanged }: { status: GithubStatus; onChanged: () => void }) {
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
