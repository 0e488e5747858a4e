// The Skills page in the real window, against the loopback HTTPS Git server
// ($PRAXLE_GIT_HTTPS_SERVER): the essentials, the public library's card (its address, in the
// reserved .invalid domain, routed to the server by the test's Git configuration), an address
// typed with blanks around it, an update after two pushed commits, a refused http address, an
// oversized SKILL.md under "Skipped files", the removal question and the catalog setting.
// Screenshots, light and dark, go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { screenshot as saveScreenshot } from "./artefacts.mjs";
import { launchApp, setField as setFieldOf, settled, startEnvironment, storySteps, waitFor } from "./harness.mjs";

const LIBRARY = "https://skills.praxle.invalid/";

let environment;
let app;
let server;
let served;
let gitEnv;

const js = (script, ...args) => app.session.execute(script, ...args);
const screenshot = (name) => saveScreenshot(app, name);
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: gitEnv, encoding: "utf8" });

/** The card of a pack, as its text. */
const cardText = (name) =>
  js("return document.querySelector(`[data-pack='${arguments[0]}']`)?.textContent ?? null", name);
const present = (css) => js("return !!document.querySelector(arguments[0])", css);

async function element(css, label) {
  return waitFor(
    () =>
      js(
        `return [...document.querySelectorAll(arguments[0])].find((e) =>
           !e.disabled && e.getClientRects().length &&
           (e.textContent.trim() === arguments[1] || e.getAttribute("aria-label") === arguments[1])) ?? null;`,
        css,
        label,
      ),
    `${css} "${label}"`,
  );
}
async function click(css, label) {
  await app.session.click(Object.values(await element(css, label))[0]);
}
/** Clicks the button labelled `label` inside the element matched by `scope`. */
async function clickIn(scope, label) {
  const found = await waitFor(
    () =>
      js(
        `const root = document.querySelector(arguments[0]);
         return [...(root?.querySelectorAll("button") ?? [])].find((b) => !b.disabled && b.textContent.trim() === arguments[1]) ?? null;`,
        scope,
        label,
      ),
    `"${label}" in ${scope}`,
  );
  await app.session.click(Object.values(found)[0]);
}

async function cardSays(name, text) {
  await waitFor(async () => (await cardText(name))?.includes(text), `${name} to say "${text}"`).catch(async (error) => {
    throw new Error(`${error.message}; it says ${JSON.stringify(await cardText(name))}`);
  });
}

async function visitSkills() {
  await js("location.hash = '#/'; return true;");
  await waitFor(async () => (await js("return location.hash")) === "#/", "home");
  await js("location.hash = '#/skills'; return true;");
  await waitFor(() => present(".skills-page"), "the Skills page");
}

async function setTheme(theme) {
  await app.call("update_settings", { patch: { theme } });
  await waitFor(async () => (await js("return document.documentElement.dataset.theme")) === theme, `theme ${theme}`);
  await settled(app.session);
}

function startGitServer(root) {
  const child = spawn(process.env.PRAXLE_GIT_HTTPS_SERVER, ["--root", root], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /^port (\d+)\n/.exec(text);
      if (match)
        resolve({
          port: Number(match[1]),
          stop: () =>
            new Promise((done) => {
              if (child.exitCode !== null) return done();
              child.on("exit", done);
              child.stdin.end();
            }),
        });
    });
    child.on("exit", () => reject(new Error("the Git server ended before it listened")));
  });
}

/** A bare repository `name` on the server with one commit of `files`, and a work tree to push from. */
function addRepository(name, files) {
  const bare = join(served, `${name}.git`);
  const work = join(environment.home, "work", name);
  mkdirSync(work, { recursive: true });
  git(environment.home, "init", "-q", "--bare", "-b", "main", bare);
  git(work, "init", "-q", "-b", "main");
  commitFiles(work, files, "first");
  git(work, "remote", "add", "origin", bare);
  git(work, "push", "-q", "origin", "main");
  return work;
}
function commitFiles(work, files, message) {
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(work, path, ".."), { recursive: true });
    writeFileSync(join(work, path), content);
  }
  git(work, "add", "-A");
  git(work, "commit", "-q", "-m", message);
}
const skill = (name, body) => `---\nname: ${name}\ndescription: Use when ${name} helps.\n---\n${body}\n`;

before(async () => {
  environment = await startEnvironment();
  served = join(environment.home, "served");
  mkdirSync(served, { recursive: true });
  server = await startGitServer(served);
  const config = join(environment.home, "gitconfig");
  writeFileSync(
    config,
    `[user]\n\tname = Ada Tester\n\temail = ada@example.com\n[url "https://127.0.0.1:${server.port}/"]\n\tinsteadOf = ${LIBRARY}\n`,
  );
  gitEnv = { PATH: process.env.PATH, HOME: environment.home, GIT_CONFIG_GLOBAL: config, GIT_CONFIG_NOSYSTEM: "1" };
  environment.env.GIT_CONFIG_GLOBAL = config;
  environment.env.GIT_CONFIG_NOSYSTEM = "1";
  environment.env.GIT_SSL_CAINFO = join(served, "ca.pem");
  addRepository("superpowers", {
    "skills/brainstorming/SKILL.md": skill("brainstorming", "Ask one question at a time."),
    "skills/writing-plans/SKILL.md": skill("writing-plans", "Write the plan down."),
  });
  app = await launchApp(environment);
});

after(async () => {
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

// After the first failure the rest of the steps are skipped, and the window is kept as a picture.
const step = storySteps(() => screenshot("skills-failed.png"));

describe("the Skills page", () => {
  let pack;

  step("installs the essentials: five skills, then up to date", async () => {
    await waitFor(
      () => js("return !!(document.querySelector('.shell') && !document.querySelector('.startup-screen'))"),
      "the shell",
    );
    await visitSkills();
    await clickIn("[aria-label='Praxle essentials']", "Install");
    await cardSays("praxle-essentials", "Up to date");
    const rows = await js("return document.querySelectorAll(`[data-pack='praxle-essentials'] .skill-row`).length");
    assert.equal(rows, 5);
    assert.equal(await present("[aria-label='Praxle essentials']"), false);
  });

  step("installs the public library from its card", async () => {
    await clickIn("[aria-label='Superpowers']", "Install");
    await cardSays("superpowers", "Used by /brainstorm");
    assert.equal(await present("[aria-label='Superpowers']"), false);
    await cardSays("superpowers", "Up to date");
  });

  step("installs an address typed with blanks around it and empties the field", async () => {
    pack = addRepository("team-skills", { "tidy/SKILL.md": skill("tidy", "Tidy up.") });
    await setFieldOf(
      app.session,
      "input[aria-label='Git address of a skill pack']",
      `  https://127.0.0.1:${server.port}/team-skills.git  `,
    );
    await clickIn(".skills-install", "Install");
    await cardSays("team-skills", "Up to date");
    assert.equal(
      await js("return document.querySelector(\"input[aria-label='Git address of a skill pack']\").value"),
      "",
    );
    await setTheme("light");
    await screenshot("skills-light.png");
    await setTheme("dark");
    await screenshot("skills-dark.png");
    await setTheme("light");
  });

  step("offers the update after two pushed commits and brings them in", async () => {
    commitFiles(pack, { "tidy/SKILL.md": skill("tidy", "Tidy up, twice.") }, "second");
    commitFiles(pack, { "plan/SKILL.md": skill("plan", "Plan first.") }, "third");
    git(pack, "push", "-q", "origin", "main");
    await visitSkills();
    await cardSays("team-skills", "Update available · 2 new commits");
    await clickIn("[data-pack='team-skills']", "Update");
    await cardSays("team-skills", "Updated: 2 new commits");
    await cardSays("team-skills", "plan");
  });

  step("refuses an http address and keeps the text", async () => {
    const typed = `http://127.0.0.1:${server.port}/team-skills.git`;
    await setFieldOf(app.session, "input[aria-label='Git address of a skill pack']", typed);
    await clickIn(".skills-install", "Install");
    await waitFor(
      async () =>
        (await js("return document.querySelector('.skills-page .alert')?.textContent ?? ''")).includes(
          "use an https:// Git URL",
        ),
      "the refusal",
    );
    assert.equal(
      await js("return document.querySelector(\"input[aria-label='Git address of a skill pack']\").value"),
      typed,
    );
  });

  step("names a pack installed without any skill file", async () => {
    addRepository("notes-only", { "README.md": "No skills here.\n" });
    await setFieldOf(
      app.session,
      "input[aria-label='Git address of a skill pack']",
      `https://127.0.0.1:${server.port}/notes-only.git`,
    );
    await clickIn(".skills-install", "Install");
    await waitFor(
      async () =>
        (await js("return document.querySelector('.skills-empty-pack')?.textContent ?? ''")) ===
        "Installed notes-only, but it has no SKILL.md files, so it adds no skills.",
      "the notice of the empty pack",
    );
    await cardSays("notes-only", "No SKILL.md files found.");
  });

  step("lists an oversized SKILL.md under Skipped files", async () => {
    const skills = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "skills");
    mkdirSync(join(skills, "team-skills", "huge"), { recursive: true });
    writeFileSync(join(skills, "team-skills", "huge", "SKILL.md"), "x".repeat(262145));
    await visitSkills();
    await waitFor(
      async () =>
        (await js("return document.querySelector('.skills-problems')?.textContent ?? ''")).includes(
          "larger than 256 KB",
        ),
      "the skipped file",
    );
    await js("document.querySelector('.skills-problems').scrollIntoView(); return true;");
    await screenshot("skills-problems-light.png");
  });

  step("asks before removing, with the focus on Cancel", async () => {
    await click("button", "Remove team-skills");
    await waitFor(
      async () =>
        (await js("return document.querySelector('.confirm-dialog h2')?.textContent ?? null")) ===
        "Remove this skill pack?",
      "the question",
    );
    assert.ok(await present(".confirm-dialog.danger"));
    await waitFor(
      async () => (await js("return document.activeElement?.textContent?.trim()")) === "Cancel",
      "the focus on Cancel",
    );
    await setTheme("dark");
    await screenshot("skills-remove-dark.png");
    await setTheme("light");
    await clickIn(".confirm-dialog", "Cancel");
    await cardSays("team-skills", "tidy");
  });

  step("saves the catalog setting", async () => {
    const box = await waitFor(
      () => js("return document.querySelector('.skills-page input[type=checkbox]')"),
      "the catalog box",
    );
    await app.session.click(Object.values(box)[0]);
    await waitFor(async () => (await app.call("get_settings")).ok?.skills_catalog === false, "skills_catalog off");
  });
});
