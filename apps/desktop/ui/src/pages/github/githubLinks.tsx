// Links to GitHub's web site, opened outside the app.
import { ExternalLink } from "lucide-react";
import { openExternal } from "../../api";
import { isGitHubAddress } from "./githubRules";

/** Opens an address outside the app, only when it lies on GitHub's web site. */
export function openGitHubLink(url: string): void {
  if (isGitHubAddress(url)) openExternal(url);
}

export function GitHubLinkIcon({ url }: { url: string }) {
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
