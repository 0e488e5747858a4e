import { describe, expect, it } from "vitest";
import type { PullRequest, Repo } from "../../types";
import {
  checksText,
  commentsText,
  isGitHubAddress,
  linkNotice,
  openPullOf,
  pullDefaults,
  repoOptions,
} from "./githubRules";

const repo = (owner: string, name: string): Repo => ({
  owner,
  name,
  default_branch: "main",
  private: false,
  html_url: `https://github.com/${owner}/${name}`,
});

describe("githubRules", () => {
  it("offers the workspace's repository first and each repository once", () => {
    const keys = repoOptions(repo("octo", "app"), [repo("me", "x"), repo("octo", "app"), repo("me", "x")]).map(
      (r) => `${r.owner}/${r.name}`,
    );
    expect(keys).toEqual(["octo/app", "me/x"]);
    expect(repoOptions(null, [repo("a", "b")]).length).toBe(1);
  });

  it("words every link answer", () => {
    const cases: Array<[Parameters<typeof linkNotice>[0], string | null]> = [
      [
        { setup: "fetched", branch: null, origin: null, lfs_elsewhere: null },
        "octo/app has no branches yet. proj is set up with it as origin.",
      ],
      [
        { setup: "fetched", branch: "main", origin: null, lfs_elsewhere: null },
        "proj now holds octo/app, on branch main.",
      ],
      [
        { setup: "origin_added", branch: null, origin: null, lfs_elsewhere: null },
        "octo/app is now the origin of proj. No files changed.",
      ],
      [
        { setup: "other_origin", branch: null, origin: "me/app", lfs_elsewhere: null },
        "proj's origin stays me/app. Pull requests push there, so it should be a fork of octo/app.",
      ],
      [
        { setup: "inside_repository", branch: null, origin: null, lfs_elsewhere: null },
        "proj is part of a larger Git repository, which was left as it is.",
      ],
      [
        { setup: "git_off", branch: null, origin: null, lfs_elsewhere: null },
        "Git is off for proj, so its folder wasn't changed.",
      ],
      [{ setup: "connected", branch: null, origin: null, lfs_elsewhere: null }, null],
    ];
    for (const [link, text] of cases) expect(linkNotice(link, "proj", "octo/app")).toBe(text);
    expect(
      linkNotice(
        { setup: "fetched", branch: "main", origin: null, lfs_elsewhere: "https://lfs.example" },
        "proj",
        "octo/app",
      ),
    ).toMatch(/^proj now holds octo\/app, on branch main\. Its Git LFS files were left as pointers/);
  });

  it("proposes a title and description from an issue branch", () => {
    expect(pullDefaults("issue-42-fix-login-bug")).toEqual({ title: "Fix login bug", body: "Fixes #42\n" });
    expect(pullDefaults("feature")).toEqual({ title: "", body: "" });
  });

  it("finds a branch's open pull request, not a closed or merged one or another branch's", () => {
    const pull = (number: number, head: string, state: PullRequest["state"]): PullRequest => ({
      number,
      title: `#${number}`,
      state,
      draft: false,
      author: "octocat",
      head,
      base: "main",
      html_url: `https://github.com/octo/app/pull/${number}`,
      updated_at: "2025-01-01T00:00:00Z",
      checks: null,
    });
    const pulls = [
      pull(1, "fix", "closed"),
      pull(2, "fix", "merged"),
      pull(3, "other", "open"),
      pull(4, "fix", "open"),
    ];
    expect(openPullOf(pulls, "fix")?.number).toBe(4);
    expect(openPullOf(pulls.slice(0, 3), "fix")).toBeNull();
    expect(openPullOf([], "fix")).toBeNull();
  });

  it("opens only GitHub's own addresses and words counts", () => {
    expect(isGitHubAddress("https://github.com/octo/app/pull/7")).toBe(true);
    expect(isGitHubAddress("https://github.com.evil.example/")).toBe(false);
    expect(isGitHubAddress("https://example.com/https://github.com/")).toBe(false);
    expect(commentsText(0)).toBe("");
    expect(commentsText(1)).toBe(" · 1 comment");
    expect(commentsText(3)).toBe(" · 3 comments");
    expect(checksText(null)).toBe("no checks");
    expect(checksText({ state: "pending", passed: 3, failed: 0, pending: 1 })).toBe("3 passed, 1 running");
    expect(checksText({ state: "failure", passed: 1, failed: 2, pending: 0 })).toBe("1 passed, 2 failed");
  });
});
