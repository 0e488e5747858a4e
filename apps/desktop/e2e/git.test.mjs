// The Git page in the real window, on a repository in the system's temporary folder with a bare
// origin, the app running with a Git configuration of the test's own: the lists with their
// letters and the secrets badge, diffs, staging with the confirmation for a secret file, a commit
// with Ctrl+Enter, the upstream counts, branches, and the one-pane layout below 700 px.
// Screenshots, light and dark, go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { screenshot as saveScreenshot } from "./artefacts.mjs";
import { launchApp, setField as setFieldOf, settled, startEnvironment, storySteps, waitFor } from "./harness.mjs";
import { KEYS } from "./webdriver.mjs";

let environment;
let app;
let project;
let gitEnv;

const js = (script, ...args) => app.session.execute(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null", css);
const present = (css) => js("return !!document.querySelector(arguments[0])", css);
const git = (...args) => execFileSync("git", args, { cwd: project, env: gitEnv, encoding: "utf8" });
const screenshot = (name) => saveScreenshot(app, name);

/** Finds a visible, enabled element by CSS and its trimmed text, or its accessible label. */
async function element(css, label, scope = "body") {
  return waitFor(
    () =>
      js(
        `const scope = document.querySelector(arguments[2]) ?? document;
         return [...scope.querySelectorAll(arguments[0])].find((e) =>
           !e.disabled && e.getClientRects().length &&
           (e.textContent.trim() === arguments[1] || e.getAttribute("aria-label") === arguments[1])) ?? null;`,
        css,
        label,
        scope,
      ),
    `${css} "${label}"`,
  );
}

async function click(css, label, scope) {
  await app.session.click(Object.values(await element(css, label, scope))[0]);
}
const button = (label, scope) => click("button", label, scope);

const setField = (css, value) => setFieldOf(app.session, css, value);

/** The rows of one list as "letter path" (with " secrets?" for a badge). */
const rows = (heading) =>
  js(
    `const head = [...document.querySelectorAll(".git-section h3")].find((h) => h.textContent.startsWith(arguments[0]));
     return [...(head?.closest("section").querySelectorAll(".git-file-main") ?? [])].map((row) =>
       [...row.children].map((part) => part.textContent).join(" "));`,
    heading,
  );
const heading = (start) =>
  js(
    `return [...document.querySelectorAll(".git-section h3")].map((h) => h.textContent).find((t) => t.startsWith(arguments[0])) ?? null;`,
    start,
  );

async function listsAre(staged, changes) {
  await waitFor(
    async () => JSON.stringify([await rows("Staged"), await rows("Changes")]) === JSON.stringify([staged, changes]),
    `the lists ${JSON.stringify([staged, changes])}`,
  ).catch(async (error) => {
    throw new Error(`${error.message}; they are ${JSON.stringify([await rows("Staged"), await rows("Changes")])}`);
  });
}

const diffText = () => text(".git-diff-body");

/** Clicks a file's row and waits until the diff pane shows it; a click that landed while the
 * window was still settling after a resize is made again. */
async function selectRow(section, path) {
  await waitFor(
    async () => (await rows(section)).some((row) => row.endsWith(path) || row.includes(` ${path}`)),
    `${path} in ${section}`,
  );
  const selected = () =>
    js(
      `if (document.querySelector(".git-diff-path")?.textContent === arguments[1]) return true;
       const head = [...document.querySelectorAll(".git-section h3")].find((h) => h.textContent.startsWith(arguments[0]));
       const row = [...head.closest("section").querySelectorAll(".git-file")].find((r) => r.querySelector(".git-file-path").textContent === arguments[1]);
       return row.querySelector(".git-file-main");`,
      section,
      path,
    );
  for (let attempt = 0; ; attempt++) {
    const row = await selected();
    if (row === true) return;
    if (attempt === 3) throw new Error(`${path} in ${section} does not get selected`);
    await app.session.click(Object.values(row)[0]);
    await waitFor(async () => (await selected()) === true, `${path} selected`, 3000).catch(() => {});
  }
}

async function setTheme(theme) {
  await app.call("update_settings", { patch: { theme } });
  await waitFor(async () => (await js("return document.documentElement.dataset.theme")) === theme, `theme ${theme}`);
  await settled(app.session);
}

/** The page's own content width, as the page measures it. */
const pageWidth = () =>
  js(`const page = document.querySelector(".git-page"); const style = getComputedStyle(page);
      return page.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);`);

/** Resizes the window until the page is `width` px wide. */
async function pageWidthTo(width) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const now = await pageWidth();
    if (now === width) return;
    const rect = await app.session.command("GET", "/window/rect");
    await app.session.command("POST", "/window/rect", { width: rect.width + (width - now), height: rect.height });
    await waitFor(async () => (await pageWidth()) !== now, "the window to resize", 5000).catch(() => {});
  }
  assert.equal(await pageWidth(), width);
}

before(async () => {
  environment = await startEnvironment();
  const config = join(environment.home, "gitconfig");
  writeFileSync(config, "[user]\n\tname = Ada Tester\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n");
  environment.env.GIT_CONFIG_GLOBAL = config;
  environment.env.GIT_CONFIG_NOSYSTEM = "1";
  gitEnv = {
    PATH: process.env.PATH,
    HOME: environment.home,
    GIT_CONFIG_GLOBAL: config,
    GIT_CONFIG_NOSYSTEM: "1",
    LANG: "C.UTF-8",
  };

  // The harness's home is in the system's temporary folder, outside any repository.
  const origin = join(environment.home, "origin.git");
  project = join(environment.home, "shop");
  mkdirSync(join(project, "src"), { recursive: true });
  execFileSync("git", ["init", "-q", "--bare", origin], { env: gitEnv });
  writeFileSync(join(project, "README.md"), "# Shop\n\nSells things.\n");
  writeFileSync(join(project, "src", "app.js"), "export const price = (n) => n * 2;\n");
  git("init", "-q");
  git("add", "-A");
  git("commit", "-q", "-m", "Start the shop");
  git("remote", "add", "origin", origin);
  git("push", "-q", "-u", "origin", "main");
  git("mv", "src/app.js", "src/main.js");
  writeFileSync(join(project, "README.md"), "# Shop\n\nSells things, cheaply.\n\nOpen daily.\n");
  writeFileSync(join(project, "notes.txt"), "call the supplier\n");
  writeFileSync(join(project, ".env"), "API_KEY=do-not-show-this\n");

  app = await launchApp(environment);
});

after(async () => {
  await app?.quit();
  await environment?.stop();
});

// After the first failure the rest of the steps are skipped, and the window is kept as a picture.
const step = storySteps(() => screenshot("git-failed.png"));

describe("the Git page", () => {
  step("lists staged and unstaged changes with their letters and the secrets badge", async () => {
    await waitFor(
      () => js("return !!(document.querySelector('.shell') && !document.querySelector('.startup-screen'))"),
      "the shell",
    );
    await app.call("e2e_script_pick", { path: project });
    await button("Open folder…");
    await waitFor(async () => (await js("return location.hash")) === "#/workspace", "the workspace route");
    await js("location.hash = '#/git'; return true;");
    await listsAre(["R src/main.js"], ["M README.md", "U .env secrets?", "U notes.txt"]);
    assert.equal(
      await js("return document.querySelector('.git-file-main .badge')?.title ?? null"),
      "may contain secrets",
    );
    assert.equal(await text(".git-commit-subject"), "Start the shop");
    assert.equal(await present(".git-ahead-behind"), false);
  });

  step("shows a selected file's diff; an untracked .env shows no content", async () => {
    await selectRow("Changes", ".env");
    await waitFor(
      async () => (await text(".git-diff-head"))?.includes("Not opened in Praxle: may contain secrets"),
      "the .env note",
    );
    await waitFor(
      async () => (await diffText())?.includes("Binary files /dev/null and b/.env differ"),
      "the .env diff",
    );
    assert.ok(!(await diffText()).includes("do-not-show-this"));
    await selectRow("Changes", "notes.txt");
    await waitFor(async () => (await diffText())?.includes("+call the supplier"), "the notes diff");
    assert.ok((await text(".git-diff-head")).includes("new file"));
    await selectRow("Changes", "README.md");
    await waitFor(async () => (await diffText())?.includes("+Open daily."), "the README diff");
    await screenshot("git-lists-light.png");
  });

  step("stages one file, then all but .env with its hint; .env only after asking", async () => {
    await button("Stage README.md");
    await listsAre(["M README.md", "R src/main.js"], ["U .env secrets?", "U notes.txt"]);
    // The diff followed the file to its staged side.
    await waitFor(async () => (await text(".git-diff-head .badge")) === "staged", "the staged side");
    assert.equal(
      await text(".git-stage-hint"),
      "Stage all skips the file marked “secrets?”. Add it to .gitignore, or stage it by itself if you really mean to.",
    );
    await button("Stage all");
    await listsAre(["M README.md", "A notes.txt", "R src/main.js"], ["U .env secrets?"]);

    await button("Stage .env");
    await waitFor(() => present(".modal[aria-label='Stage this file?']"), "the confirmation");
    assert.ok((await text(".modal")).includes("This file looks like it may hold secrets."));
    await screenshot("git-confirm-light.png");
    await button("Stage anyway", ".modal");
    await listsAre(["A .env secrets?", "M README.md", "A notes.txt", "R src/main.js"], []);
    assert.equal(git("diff", "--cached", "--name-only"), ".env\nREADME.md\nnotes.txt\nsrc/main.js\n");
    await button("Unstage .env");
    await listsAre(["M README.md", "A notes.txt", "R src/main.js"], ["U .env secrets?"]);
  });

  step("commits with Ctrl+Enter; the commit heads the list, the draft is cleared, origin is behind", async () => {
    await setField("textarea[aria-label='Commit message']", "Rename the app and note the supplier");
    const message = await element("textarea", "Commit message");
    await app.session.click(Object.values(message)[0]);
    // The button is enabled once the last action has finished.
    await element("button", "Commit 3 files", ".git-commit-box");
    await app.session.chord(KEYS.control, KEYS.enter);
    await waitFor(
      async () => (await text(".git-commit-subject")) === "Rename the app and note the supplier",
      "the new commit",
    );
    assert.equal(await js("return document.querySelector('textarea[aria-label=\"Commit message\"]').value"), "");
    await listsAre([], ["U .env secrets?"]);
    await waitFor(async () => (await text(".git-ahead-behind")) === "↑1 ↓0 origin/main", "the upstream counts");
    assert.equal(git("log", "-1", "--format=%s"), "Rename the app and note the supplier\n");
    assert.equal(await heading("Staged"), "Staged (0)");
  });

  step("creates a branch, switches through the select, and refuses a name that exists", async () => {
    await setField("input[aria-label='New branch name']", "feature");
    await button("Create branch");
    await waitFor(
      async () => (await js("return document.querySelector('select[aria-label=Branch]').value")) === "feature",
      "feature",
    );
    assert.equal(git("branch", "--show-current"), "feature\n");
    assert.equal(await js("return document.querySelector('input[aria-label=\"New branch name\"]').value"), "");
    await setField("select[aria-label=Branch]", "main");
    await waitFor(async () => git("branch", "--show-current") === "main\n", "main checked out");
    await waitFor(
      async () => (await js("return document.querySelector('select[aria-label=Branch]').value")) === "main",
      "main selected",
    );
    await setField("input[aria-label='New branch name']", "feature");
    await button("Create branch");
    await waitFor(
      async () => (await text(".git-page .alert")) === "A branch named feature already exists.",
      "the refusal",
    );
  });

  step("shows one pane below 700 px, with Back to the lists", async () => {
    writeFileSync(join(project, "README.md"), "# Shop\n\nSells things, cheaply.\n\nOpen daily, except Sundays.\n");
    await button("Refresh");
    await listsAre([], ["M README.md", "U .env secrets?"]);
    await pageWidthTo(700);
    await selectRow("Changes", "README.md");
    await waitFor(async () => (await diffText())?.includes("+Open daily, except Sundays."), "the diff");
    assert.ok(await present(".git-side"), "two panes at 700 px");
    await pageWidthTo(699);
    await waitFor(async () => !(await present(".git-side")), "one pane");
    assert.ok((await text(".git-diff-pane")).includes("+Open daily, except Sundays."));
    await screenshot("git-one-pane-light.png");
    await button("Back");
    await waitFor(async () => (await present(".git-side")) && !(await present(".git-diff-pane")), "the lists alone");
  });

  step("looks right in the dark theme", async () => {
    await setTheme("dark");
    await selectRow("Changes", "README.md");
    await waitFor(async () => (await diffText())?.includes("+Open daily, except Sundays."), "the diff");
    await screenshot("git-one-pane-dark.png");
    await button("Back");
    await app.session.command("POST", "/window/rect", { width: 1400, height: 900 });
    await waitFor(async () => (await pageWidth()) > 900, "the wide window");
    await selectRow("Changes", "README.md");
    await waitFor(async () => (await diffText())?.includes("+Open daily, except Sundays."), "the diff");
    await screenshot("git-lists-dark.png");
    await button("Stage .env");
    await waitFor(() => present(".modal[aria-label='Stage this file?']"), "the confirmation");
    await screenshot("git-confirm-dark.png");
    await button("Cancel", ".modal");
    await waitFor(async () => !(await present(".modal")), "the dialog closed");
    assert.equal(git("diff", "--cached", "--name-only"), "");
    await setTheme("light");
  });
});
