import { GitBranch } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { api, errorText } from "../api";
import { EmptyState } from "../components/feedback";
import { useApp } from "../state/AppProvider";

/** Keeps the Git and GitHub pages closed while the active workspace has Git turned off. */
export function GitGate({ children }: { children: ReactNode }) {
  const { active } = useApp();
  const [asked, setAsked] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const closed = active !== null && !active.git_enabled;
  useEffect(() => {
    setAsked(false);
    setError(null);
  }, [active?.id]);

  if (!closed) return <>{children}</>;
  const turnOn = () => {
    setAsked(true);
    setError(null);
    api.setWorkspaceGit(active.id, true).catch((failure) => {
      setError(errorText(failure));
      setAsked(false);
    });
  };
  return (
    <div className="page page-narrow">
      <EmptyState icon={<GitBranch size={32} />} title="Git is off for this workspace">
        <p>{active.name} is used without Git and GitHub, and its chats have no Git tools.</p>
        <button type="button" className="primary" disabled={asked} onClick={turnOn}>
          Turn on Git and GitHub
        </button>
        {error && <p className="alert">{error}</p>}
      </EmptyState>
    </div>
  );
}
