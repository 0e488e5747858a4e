// The GitHub page in the real window against the fake GitHub API (its own program on loopback,
// named to the app by PRAXLE_E2E_GITHUB_API) and a fake `gh` first on PATH: signing in with the
// GitHub CLI login, the workspace's repository from its origin, its issues without the pull
// requests GitHub lists among them, the pull requests with their checks (only addresses on
// GitHub's site open, and under --automation an open is only recorded), an issue opened as a
// chat on its own branch (the reply from the fake model server), the pull request pushed to a
// bare repository behind a fake ssh and opened after the confirmation, a pasted token kept in
// the private bus's keyring, and disconnecting. Screenshots, light and dark, go to
// $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe } from "node:test";
import { screenshot as saveScreenshot } from "./artefacts.mjs";
import { launchApp, setField, settled, startEnvironment, storySteps, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";

let environment;
let app;
let api;
let apiBase;
let project;
let bare;
let gitEnv;
let server;
let providerId;
const git = (...args) => execFileSync("git", args, { cwd: project, env: gitEnv, encoding: "utf8" });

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
  await settled(app.session);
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
  // git@github.com:owner/name.git is served from bare repositories here: the fake ssh runs the
  // pack program it is asked for on the bare repository, so no git run dials github.com.
  const github = join(environment.home, "github");
  bare = join(github, "octo", "app.git");
  mkdirSync(bare, { recursive: true });
  const ssh = join(bin, "fake-ssh");
  writeFileSync(
    ssh,
    "#!/bin/sh\nfor last; do :; done\nprogram=${last%% *}\n" +
      `path=$(printf '%s' "$last" | sed -e "s/^[^ ]* '//" -e "s/'$//")\nexec git "\${program#git-}" '${github}'/"$path"\n`,
  );
  chmodSync(ssh, 0o755);
  Object.assign(environment.env, {
    GIT_CONFIG_GLOBAL: config,
    GIT_CONFIG_NOSYSTEM: "1",
    GIT_SSH_COMMAND: ssh,
    PATH: `${bin}:${process.env.PATH}`,
  });
  server = await startModelServer();

  // The keyring of the private bus, unlocked with a password of the test's own, so that a pasted
  // token can be kept.
  const keyring = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    env: { ...environment.env, DISPLAY: "" },
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin.end("e2e-keyring-password");
  await new Promise((resolve) => keyring.once("exit", resolve));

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
        items: [
          issue(42, "Fix login bug"),
          issue(43, "Add a dark logo", { pull_request: { url: "x" } }),
          // GitHub's texts may carry terminal and bidirectional controls.
          issue(45, "Fix \u202egnp.exe", { user: { login: "e\u001b[2Jve\u0007" } }),
        ],
      },
    ],
    issues: [{ owner: "octo", name: "app", issue: issue(42, "Fix login bug"), comments: [] }],
    pull_answers: [
      {
        owner: "octo",
        name: "app",
        status: 201,
        body: {
          number: 45,
          title: "Fix login bug",
          state: "open",
          head: { ref: "issue-42-fix-login-bug" },
          base: { ref: "main" },
          html_url: "https://github.com/octo/app/pull/45",
        },
      },
    ],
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
            html_url: "https://github.example.com/octo/app/pull/40",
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
  gitEnv = {
    PATH: process.env.PATH,
    HOME: environment.home,
    GIT_CONFIG_GLOBAL: config,
    GIT_CONFIG_NOSYSTEM: "1",
    GIT_SSH_COMMAND: environment.env.GIT_SSH_COMMAND,
  };
  execFileSync("git", ["init", "-q", "--bare", bare], { env: gitEnv });
  writeFileSync(join(project, "README.md"), "# App\n");
  git("init", "-q");
  git("add", "-A");
  git("commit", "-q", "-m", "Start");
  git("remote", "add", "origin", "git@github.com:octo/app.git");
  git("push", "-q", "-u", "origin", "main");

  app = await launchApp(environment);
  const provider = await app.call("create_provider", {
    input: { name: "Fake", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
  });
  assert.ok(provider.ok, JSON.stringify(provider.error));
  providerId = provider.ok.id;
  await server.script([{ content: ["Looking ", "at it."] }]);
});

after(async () => {
  await app?.quit();
  api?.stdin.end();
  await server?.stop();
  await environment?.stop();
});

// After the first failure the rest of the steps are skipped, and the window is kept as a picture.
const step = storySteps(() => screenshot("github-failed.png"));

describe("the GitHub page", () => {
  step("signs in with the GitHub CLI login", async () => {
    await waitFor(
      () => js("return !!(document.querySelector('.shell') && !document.querySelector('.startup-screen'))"),
      "the shell",
    );
    await js(
      "localStorage.setItem('praxle.lastModel', JSON.stringify({ providerId: arguments[0], modelId: 'fake-model' })); return true;",
      providerId,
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
    await shows("#45 Fix \\u202egnp.exe");
    await shows("e\\u001b[2Jve\\u0007 · ");
    const text = await bodyText();
    assert.ok(!["\u202e", "\u001b", "\u0007"].some((c) => text.includes(c)), "no raw control character");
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

    // A row opens its pull request outside the app, only on GitHub's own site.
    const row = (title) =>
      js(
        `return [...document.querySelectorAll(".github-row")].find((r) => r.textContent.includes(arguments[0])) ?? null;`,
        title,
      );
    await app.session.click(Object.values(await row("#40 Old work"))[0]);
    await app.session.click(Object.values(await row("#44 Speed up start"))[0]);
    const opened = async () => ((await app.call("e2e_log")).ok ?? []).filter((entry) => entry.startsWith("open "));
    await waitFor(async () => (await opened()).length > 0, "the pull request to open");
    assert.deepEqual(await opened(), ["open https://github.com/octo/app/pull/44"]);
  });

  step("opens the issue as a chat on its own branch, and the model answers", async () => {
    await button("Issues");
    await shows("#42 Fix login bug");
    await button("Open as chat");
    await waitFor(async () => (await js("return location.hash")) === "#/workspace", "the chat");
    assert.equal(git("branch", "--show-current"), "issue-42-fix-login-bug\n");
    await shows("Looking at it.");
    const asked = JSON.stringify(await server.requests());
    assert.ok(asked.includes("Work on GitHub issue #42 in octo/app."));
  });

  step("pushes the branch and opens the pull request after the confirmation", async () => {
    git("commit", "-q", "--allow-empty", "-m", "Fix the login");
    await js("location.hash = '#/github'; return true;");
    await shows("Pull request from issue-42-fix-login-bug");
    await waitFor(
      () => js("return document.querySelector('.github-pull-form input')?.value === 'Fix login bug'"),
      "the proposed title",
    );
    await button("Create pull request…");
    await shows("Push the branch issue-42-fix-login-bug to origin (octo/app) using your Git credentials.");
    await screenshot("github-confirm-dark.png");
    assert.equal(
      execFileSync("git", ["for-each-ref", "refs/heads/issue-42-fix-login-bug"], {
        cwd: bare,
        env: gitEnv,
        encoding: "utf8",
      }),
      "",
    );
    await button("Push and create");
    await shows("Opened pull request #45 Fix login bug");
    assert.ok(
      execFileSync("git", ["for-each-ref", "refs/heads/issue-42-fix-login-bug"], {
        cwd: bare,
        env: gitEnv,
        encoding: "utf8",
      }).length > 0,
    );
    const requests = await (await fetch(`${apiBase}/control/requests`)).json();
    const posted = requests.find((r) => r.method === "POST" && r.path === "/repos/octo/app/pulls");
    assert.deepEqual(JSON.parse(posted.body), {
      base: "main",
      body: "Fixes #42\n",
      draft: false,
      head: "issue-42-fix-login-bug",
      title: "Fix login bug",
    });
    assert.equal(
      JSON.stringify(Object.keys(JSON.parse(posted.body))),
      JSON.stringify(["base", "body", "draft", "head", "title"]),
    );
  });

  step("shows the branch's open pull request instead of the form when the page comes back", async () => {
    const opened = {
      number: 45,
      title: "Fix login bug",
      state: "open",
      user: { login: "octocat" },
      head: { ref: "issue-42-fix-login-bug", sha: "s45" },
      base: { ref: "main" },
      updated_at: new Date().toISOString(),
      html_url: "https://github.com/octo/app/pull/45",
    };
    const listed = { pulls: [{ owner: "octo", name: "app", items: [opened] }] };
    assert.ok((await fetch(`${apiBase}/control/setup`, { method: "POST", body: JSON.stringify(listed) })).ok);
    await js("location.hash = '#/workspace'; return true;");
    await waitFor(async () => (await js("return location.hash")) === "#/workspace", "the workspace route");
    await js("location.hash = '#/github'; return true;");
    await shows("issue-42-fix-login-bug already has an open pull request: #45 Fix login bug");
    assert.equal(await js("return document.querySelector('.github-pull-form') === null"), true);
  });

  step("connects with a pasted token kept in the keychain", async () => {
    await button("Disconnect");
    await shows("Connect GitHub");
    await setField(app.session, "input[aria-label='GitHub personal access token']", " ghp_e2e_token ");
    await button("Connect");
    await shows("Signed in as octocat (token in your keychain)");
    assert.deepEqual((await app.call("github_status")).ok, { source: "token", login: "octocat", error: null });
  });

  step("disconnects", async () => {
    await button("Disconnect");
    await shows("Connect GitHub");
    const status = await app.call("github_status");
    assert.deepEqual(status.ok, { source: "none", login: null, error: null });
  });
});
