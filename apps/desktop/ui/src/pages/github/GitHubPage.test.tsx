// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend, deferred } from "../../test/backend";
import type { IssueDetail, Repo, Workspace, WorkspaceRepo } from "../../types";
import { GitHubPage } from "./GitHubPage";

// The model picker reads the application state; here the last pick stands for it.
vi.mock("../../data/ModelPicker", () => ({
  lastModel: () => ({ providerId: "p", modelId: "m" }),
  ModelPicker: () => null,
}));

const workspace = { id: "w", name: "proj", root_path: "/home/ada/proj", git_enabled: true } as Workspace;
const repo = (owner: string, name: string): Repo => ({
  owner,
  name,
  default_branch: "main",
  private: false,
  html_url: `https://github.com/${owner}/${name}`,
});
const noRepo: WorkspaceRepo = {
  repo: null,
  from: "none",
  current_branch: "main",
  origin: null,
  has_upstream: false,
  ahead: 0,
};
const detail = (number: number): IssueDetail => ({
  summary: {
    number,
    title: `Issue ${number}`,
    state: "open",
    author: "ana",
    labels: [],
    comments: 0,
    updated_at: "2024-01-01T00:00:00Z",
    html_url: "",
  },
  body: `Body ${number}`,
  comments: [],
});

const flush = () => act(async () => {});

beforeEach(() => {
  backend.reset();
  backend.on("github_status", () => ({ source: "token", login: "octocat", error: null }));
  backend.on("github_workspace_repo", () => noRepo);
  backend.on("github_repos", () => [repo("octo", "app"), repo("me", "x"), repo("octo", "app")]);
  backend.on("github_issues", () => [detail(1).summary, detail(2).summary]);
  backend.on("github_issue", ({ number }) => detail(Number(number)));
  backend.on("github_pulls", () => []);
});

async function renderPage() {
  render(
    <MemoryRouter>
      <GitHubPage workspace={workspace} />
    </MemoryRouter>,
  );
  await flush();
}

describe("GitHubPage", () => {
  it("offers each repository once and starts Git only when asked", async () => {
    await renderPage();
    const select = screen.getByLabelText(/Repository/) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Choose a repository", "octo/app", "me/x"]);

    fireEvent.change(select, { target: { value: "octo/app" } });
    await flush();
    expect(screen.getByText("Link the open workspace to this repository to start work on its issues.")).toBeTruthy();

    backend.on("github_link_repo", ({ init }) =>
      init
        ? { setup: "origin_added", branch: null, origin: null, lfs_elsewhere: null }
        : { setup: "needs_init", branch: null, origin: null, lfs_elsewhere: null },
    );
    fireEvent.click(screen.getByText("Link proj to this repository"));
    await flush();
    expect(backend.called("github_link_repo")).toEqual([{ workspaceId: "w", repo: "octo/app", init: false }]);
    expect(screen.getByText(/proj has files but no Git, so nothing was changed\./)).toBeTruthy();

    fireEvent.click(screen.getByText("Start Git here with octo/app as origin"));
    await flush();
    expect(backend.called("github_link_repo")[1]).toEqual({ workspaceId: "w", repo: "octo/app", init: true });
    expect(screen.getByText("octo/app is now the origin of proj. No files changed.")).toBeTruthy();
    expect(screen.queryByText(/Start Git here/)).toBeNull();
  });

  it("shows only the newest issue asked for", async () => {
    backend.on("github_workspace_repo", () => ({ ...noRepo, repo: repo("octo", "app"), from: "linked" }));
    const slow = deferred<IssueDetail>();
    backend.on("github_issue", ({ number }) => (Number(number) === 1 ? slow.promise : detail(Number(number))));
    await renderPage();
    fireEvent.click(screen.getByText("#2 Issue 2"));
    await flush();
    expect(screen.getByText("Body 2")).toBeTruthy();
    slow.resolve(detail(1));
    await flush();
    expect(screen.queryByText("Body 1")).toBeNull();
    expect(screen.getByText("Body 2")).toBeTruthy();

    backend.on("github_start_issue", () => ({
      session_id: "c1",
      task_id: null,
      branch: "issue-2-issue-2",
      lfs_elsewhere: null,
    }));
    fireEvent.click(screen.getByText("Open as chat"));
    await flush();
    expect(backend.called("github_start_issue")).toEqual([
      {
        workspaceId: "w",
        owner: "octo",
        name: "app",
        number: 2,
        providerId: "p",
        modelId: "m",
        access: "edit",
        queue: false,
      },
    ]);
  });

  it("proposes the pull request from an issue branch and confirms before pushing", async () => {
    backend.on("github_workspace_repo", () => ({
      ...noRepo,
      repo: repo("octo", "app"),
      from: "linked",
      current_branch: "issue-42-fix-login-bug",
      origin: "octo/app",
    }));
    backend.on("github_create_pull", () => ({
      number: 7,
      title: "Fix login bug",
      html_url: "https://github.com/octo/app/pull/7",
    }));
    await renderPage();
    expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("Fix login bug");
    expect((screen.getByLabelText("Description") as HTMLTextAreaElement).value).toBe("Fixes #42\n");
    fireEvent.click(screen.getByText("Create pull request…"));
    expect(
      screen.getByText("Push the branch issue-42-fix-login-bug to origin (octo/app) using your Git credentials."),
    ).toBeTruthy();
    expect(backend.called("github_create_pull")).toEqual([]);
    fireEvent.click(screen.getByText("Push and create"));
    await flush();
    expect(backend.called("github_create_pull")).toEqual([
      {
        workspaceId: "w",
        input: {
          title: "Fix login bug",
          body: "Fixes #42\n",
          base: "main",
          draft: false,
          origin: "octo/app",
          branch: "issue-42-fix-login-bug",
        },
      },
    ]);
    expect(screen.getByText(/Opened pull request #7 Fix login bug/)).toBeTruthy();
  });

  it("shows GitHub's control and bidirectional characters escaped and sends the texts unchanged", async () => {
    const title = "Fix \u202egnp.exe";
    backend.on("github_status", () => ({ source: "token", login: "oc\u001b[2Jto\u0007", error: null }));
    backend.on("github_workspace_repo", () => ({
      ...noRepo,
      repo: repo("octo", "app"),
      from: "linked",
      current_branch: "issue-3-x",
      origin: "https://git.example.com/\u2066r.git",
    }));
    backend.on("github_issues", () => [
      { ...detail(3).summary, title, author: "e\u200fve", labels: ["bug\u0085", "ui"] },
    ]);
    backend.on("github_issue", () => ({
      ...detail(3),
      summary: { ...detail(3).summary, title },
      comments: [{ author: "m\u061callory", body: "b", created_at: "2024-01-01T00:00:00Z" }],
    }));
    backend.on("github_pulls", () => [
      {
        number: 9,
        title: "Pull \u202atitle",
        state: "open",
        draft: false,
        author: "bo\u009bb",
        head: "feat\u2069",
        base: "main",
        html_url: "https://github.com/octo/app/pull/9",
        updated_at: "2024-01-01T00:00:00Z",
        checks: null,
      },
    ]);
    await renderPage();
    expect(screen.getByText(/Signed in as oc\\u001b\[2Jto\\u0007 \(token in your keychain\)/)).toBeTruthy();
    expect(screen.getAllByText("#3 Fix \\u202egnp.exe").length).toBeGreaterThan(0);
    expect(screen.getByText(/^e\\u200fve ·/)).toBeTruthy();
    expect(screen.getByText("bug\\u0085")).toBeTruthy();

    fireEvent.click(screen.getAllByText("#3 Fix \\u202egnp.exe")[0]);
    await flush();
    expect(screen.getByRole("heading", { name: "#3 Fix \\u202egnp.exe" })).toBeTruthy();
    expect(screen.getByText(/^m\\u061callory ·/)).toBeTruthy();
    // The description field holds its own line break.
    // eslint-disable-next-line no-control-regex -- matching them is the point
    const rawControl = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
    // No raw control or bidirectional character reaches the page's text.
    expect(document.body.textContent).not.toMatch(rawControl);

    fireEvent.click(screen.getByRole("tab", { name: "Pull requests" }));
    await flush();
    expect(screen.getByText("#9 Pull \\u202atitle")).toBeTruthy();
    expect(screen.getByText("feat\\u2069 → main")).toBeTruthy();
    expect(screen.getByText(/· bo\\u009bb ·/)).toBeTruthy();
    expect(document.body.textContent).not.toMatch(rawControl);

    backend.on("github_create_pull", () => ({
      number: 10,
      title: "t",
      html_url: "https://github.com/octo/app/pull/10",
    }));
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "t" } });
    fireEvent.click(screen.getByText("Create pull request…"));
    expect(screen.getByText(/to origin \(https:\/\/git\.example\.com\/\\u2066r\.git\)/)).toBeTruthy();
    fireEvent.click(screen.getByText("Push and create"));
    await flush();
    // The confirmed origin goes back as the back end gave it.
    expect(backend.called("github_create_pull")[0].input.origin).toBe("https://git.example.com/\u2066r.git");
  });

  it("shows the branch's open pull request instead of the form", async () => {
    backend.on("github_workspace_repo", () => ({
      ...noRepo,
      repo: repo("octo", "app"),
      from: "linked",
      current_branch: "issue-42-fix-login-bug",
      origin: "octo/app",
    }));
    backend.on("github_pulls", () => [
      {
        number: 9,
        title: "Fix login bug",
        state: "open",
        draft: false,
        author: "octocat",
        head: "issue-42-fix-login-bug",
        base: "main",
        html_url: "https://github.com/octo/app/pull/9",
        updated_at: "2024-01-01T00:00:00Z",
        checks: null,
      },
    ]);
    await renderPage();
    expect(screen.getByText(/issue-42-fix-login-bug already has an open pull request: #9 Fix login bug/)).toBeTruthy();
    expect(screen.queryByText("Create pull request…")).toBeNull();
    expect(screen.queryByLabelText("Title")).toBeNull();
  });
});
