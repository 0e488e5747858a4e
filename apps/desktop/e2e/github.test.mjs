// The GitHub page in the real window against the fake GitHub API (its own program on loopback,
// named to the app by PRAXLE_E2E_GITHUB_API) and a fake `gh` first on PATH: signing in with the
// GitHub CLI login, the workspace's repository from its origin, its issues without the pull
// requests GitHub lists among them, the pull requests with their checks, and disconnecting.
// Screenshots, light and dark, go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { screenshot as saveScreenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";

let environment;
let app;
let api;
let apiBase;
let project;

const js = (script, ...args) => app.session.execute(script, ...args);
const bodyText = () => js("return document.body.textContent");
const screenshot = (name) => saveScreenshot(app, name);

async function button(label) {
  const found = await waitFor(
    () =>
      js(
        `return [...document.querySelectorAll("button")].find((e) => !e.disabled && e.getClientRects().length &&
           (e.textContent.trim() === arguments[0] || e.getAttribute("aria-label") === arguments[0])) ?? null;`,
        label,
      ),
    `button "${label}"`,
  );
  await app.session.click(Object.values(found)[0]);
}

const shows = (text) => waitFor(async () => (await bodyText()).includes(text), `"${text}" on the page`);

async function setTheme(theme) {
  await app.call("update_settings", { patch: { theme } });
  await waitFor(async () => (await js("return document.documentElement.dataset.theme")) === theme, `theme ${theme}`);
  await js("return new Promise((r) => setTimeout(() => r(true), 300))");
}

const issue = (number, title, extra = {}) => ({
  number,
  title,
  state: "open",
  user: { login: "ana" },
  labels: [{ name: "bug", color: "d73a4a" }],
  comments: 0,
  updated_at: new Date().toISOString(),
  html_url: `https://github.com/octo/app/issues/${number}`,
  body: "Signing in fails after the update.",
  ...extra,
});

before(async () => {
  environment = await startEnvironment();
  const config = join(environment.home, "gitconfig");
  writeFileSync(config, "[user]\n\tname = Ada Tester\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n");
  const bin = join(environment.home, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "gh"), '#!/bin/sh\necho "$@" >> "$HOME/gh.log"\necho ghp_e2e_token\n');
  chmodSync(join(bin, "gh"), 0o755);
  Object.assign(environment.env, {
    GIT_CONFIG_GLOBAL: config,
    GIT_CONFIG_NOSYSTEM: "1",
    // No git run of the app may dial github.com.
    GIT_SSH_COMMAND: "false",
    PATH: `${bin}:${process.env.PATH}`,
  });

  api = spawn(process.env.PRAXLE_FAKE_GITHUB_SERVE, [], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: api.stdout });
    lines.once("line", (line) => resolve(Number(line.replace("port ", ""))));
    api.once("exit", () => reject(new Error("the fake GitHub API ended")));
  });
  apiBase = `http://127.0.0.1:${port}`;
  const setup = {
    token: "ghp_e2e_token",
    login: "octocat",
    repos: [
      {
        owner: { login: "octo" },
        name: "app",
        full_name: "octo/app",
        default_branch: "main",
        html_url: "https://github.com/octo/app",
      },
    ],
    user_repos: [
      { owner: { login: "octo" }, name: "app", default_branch: "main", html_url: "https://github.com/octo/app" },
    ],
    issue_lists: [
      {
        owner: "octo",
        name: "app",
        items: [issue(42, "Fix login bug"), issue(43, "Add a dark logo", { pull_request: { url: "x" } })],
      },
    ],
    issues: [{ owner: "octo", name: "app", issue: issue(42, "Fix login bug"), comments: [] }],
    pulls: [
      {
        owner: "octo",
        name: "app",
        items: [
          {
            number: 44,
            title: "Speed up start",
            state: "open",
            user: { login: "bob" },
            head: { ref: "fast", sha: "s44" },
            base: { ref: "main" },
            updated_at: new Date().toISOString(),
            html_url: "https://github.com/octo/app/pull/44",
          },
          {
            number: 40,
            title: "Old work",
            state: "closed",
            merged_at: "2024-01-01T00:00:00Z",
            user: { login: "bob" },
            head: { ref: "old" },
            base: { ref: "main" },
            updated_at: "2024-01-01T00:00:00Z",
            html_url: "https://github.com/octo/app/pull/40",
          },
        ],
      },
    ],
    checks: [
      {
        owner: "octo",
        name: "app",
        sha: "s44",
        check_runs: [{ status: "completed", conclusion: "success" }, { status: "in_progress" }],
        statuses: [],
      },
    ],
  };
  const answer = await fetch(`${apiBase}/control/setup`, { method: "POST", body: JSON.stringify(setup) });
  assert.ok(answer.ok);
  environment.env.PRAXLE_E2E_GITHUB_API = apiBase;

  project = join(environment.home, "app");
  mkdirSync(project);
  const gitEnv = {
    PATH: process.env.PATH,
    HOME: environment.home,
    GIT_CONFIG_GLOBAL: config,
    GIT_CONFIG_NOSYSTEM: "1",
  };
  const git = (...args) => execFileSync("git", args, { cwd: project, env: gitEnv });
  writeFileSync(join(project, "README.md"), "# App\n");
  git("init", "-q");
  git("add", "-A");
  git("commit", "-q", "-m", "Start");
  git("remote", "add", "origin", "git@github.com:octo/app.git");

  app = await launchApp(environment);
});

after(async () => {
  await app?.quit();
  api?.stdin.end();
  await environment?.stop();
});

let broken = false;
function step(name, body) {
  it(name, async (t) => {
    if (broken) return t.skip("an earlier step failed");
    try {
      await body();
    } catch (error) {
      broken = true;
      await screenshot("github-failed.png").catch(() => {});
      throw error;
    }
  });
}

describe("the GitHub page", () => {
  step("signs in with the GitHub CLI login", async () => {
    await waitFor(
      () => js("return !!(document.querySelector('.shell') && !document.querySelector('.startup-screen'))"),
      "the shell",
    );
    await app.call("e2e_script_pick", { path: project });
    await button("Open folder…");
    await waitFor(async () => (await js("return location.hash")) === "#/workspace", "the workspace route");
    await js("location.hash = '#/github'; return true;");
    await shows("Connect GitHub");
    await button("Use my GitHub CLI login");
    await shows("Signed in as octocat (GitHub CLI login)");
  });

  step("lists the origin's issues without its pull requests, and the pull requests with checks", async () => {
    await shows("app's origin remote is octo/app");
    await shows("#42 Fix login bug");
    await shows("Signing in fails after the update.");
    assert.ok(!(await bodyText()).includes("Add a dark logo"));
    await setTheme("light");
    await screenshot("github-issues-light.png");
    await button("Pull requests");
    await shows("#44 Speed up start");
    await shows("1 passed, 1 running");
    await shows("merged");
    await setTheme("dark");
    await screenshot("github-pulls-dark.png");
    const requests = await (await fetch(`${apiBase}/control/requests`)).json();
    for (const request of requests) assert.ok(!request.path.includes("/commits/s40"), "no checks for a merged one");
  });

  step("disconnects", async () => {
    await button("Disconnect");
    await shows("Connect GitHub");
    const status = await app.call("github_status");
    assert.deepEqual(status.ok, { source: "none", login: null, error: null });
  });
});
