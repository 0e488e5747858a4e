// The GitHub page's rules: which repositories the select offers, what a link answer tells the
// user, the pull request form's defaults, and which addresses may open outside the app.
import type { PullRequest, Repo, RepoLink } from "../../types";
import { shownText } from "../../lib/format";
import { lfsPointerNotice } from "../git/gitRules";

/** GitHub's web site; only addresses under it open outside the app. */
export const GITHUB_WEB = "https://github.com/";

export function repoKey(repo: Pick<Repo, "owner" | "name">): string {
  return `${repo.owner}/${repo.name}`;
}

/** The workspace's repository first, then the user's, each key once (the first one wins). */
export function repoOptions(own: Repo | null, listed: Repo[]): Repo[] {
  const seen = new Set<string>();
  const out: Repo[] = [];
  for (const repo of own ? [own, ...listed] : listed) {
    const key = repoKey(repo);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(repo);
  }
  return out;
}

/** What a link answer tells the user, or null for a setup that needs no notice. */
export function linkNotice(link: RepoLink, workspace: string, repo: string): string | null {
  switch (link.setup) {
    case "fetched":
      if (link.branch === null) return `${repo} has no branches yet. ${workspace} is set up with it as origin.`;
      return (
        `${workspace} now holds ${repo}, on branch ${link.branch}.` +
        (link.lfs_elsewhere ? ` ${lfsPointerNotice(link.lfs_elsewhere, repo)}` : "")
      );
    case "origin_added":
      return `${repo} is now the origin of ${workspace}. No files changed.`;
    case "other_origin":
      return `${workspace}'s origin stays ${shownText(link.origin ?? "")}. Pull requests push there, so it should be a fork of ${repo}.`;
    case "inside_repository":
      return `${workspace} is part of a larger Git repository, which was left as it is.`;
    case "git_off":
      return `Git is off for ${workspace}, so its folder wasn't changed.`;
    default:
      return null;
  }
}

/** The form's title and description for a branch: "issue-42-fix-login-bug" proposes "Fix login bug". */
export function pullDefaults(branch: string): { title: string; body: string } {
  const match = /^issue-(\d+)-(.+)$/.exec(branch);
  if (!match) return { title: "", body: "" };
  const words = match[2].replace(/-/g, " ");
  return { title: words.charAt(0).toUpperCase() + words.slice(1), body: `Fixes #${match[1]}\n` };
}

/** Whether an address lies on GitHub's web site (the only ones the page opens). */
/** The open pull request from `branch` among a repository's pull requests, if there is one. */
export function openPullOf(pulls: PullRequest[], branch: string): PullRequest | null {
  return pulls.find((pull) => pull.state === "open" && pull.head === branch) ?? null;
}

export function isGitHubAddress(url: string): boolean {
  return url.startsWith(GITHUB_WEB);
}

export function commentsText(count: number): string {
  if (count <= 0) return "";
  return count === 1 ? " · 1 comment" : ` · ${count} comments`;
}

/** The checks summary beside an open pull request. */
export function checksText(checks: { state: string; passed: number; failed: number; pending: number } | null): string {
  if (!checks || checks.state === "none") return "no checks";
  let text = `${checks.passed} passed`;
  if (checks.failed > 0) text += `, ${checks.failed} failed`;
  if (checks.pending > 0) text += `, ${checks.pending} running`;
  return text;
}
