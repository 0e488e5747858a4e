// The front end's pages in the real window: start-up, opening a folder through the picker,
// adding a model server against a fake one on loopback, the theme across a restart, and the
// close guard. Screenshots of the pages go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshot } from "./artefacts.mjs";
import { isRunning, launchApp, setField as setFieldOf, startEnvironment, waitFor } from "./harness.mjs";

let environment;
let modelServer;
let modelServerUrl;

const MODELS = ["qwen2.5-coder-7b", "llama-3.1-8b"];

/** An OpenAI-compatible model server that lists two models, and one model under /one. */
function startModelServer() {
  const server = createServer((request, response) => {
    const listed = { "/v1/models": MODELS, "/one/v1/models": MODELS.slice(0, 1) }[request.url];
    if (request.method === "GET" && listed) {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(
        JSON.stringify({ object: "list", data: listed.map((id) => ({ id, object: "model", owned_by: "test" })) }),
      );
      return;
    }
    response.writeHead(404, { "content-type": "application/json" });
    response.end(JSON.stringify({ error: { message: "not found" } }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const hash = (app) => app.session.execute("return location.hash");
const text = (app, css) => app.session.execute("return document.querySelector(arguments[0])?.textContent ?? null", css);
const present = (app, css) => app.session.execute("return !!document.querySelector(arguments[0])", css);
/** The texts of the elements that match and are shown. */
const texts = (app, css) =>
  app.session.execute(
    "return [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length).map((e) => e.textContent)",
    css,
  );

/** Clicks the button whose text is `label` (inside `scope` when given). */
async function clickButton(app, label, scope = "body") {
  const element = await waitFor(
    () =>
      app.session.execute(
        `const scope = document.querySelector(arguments[1]);
         return [...(scope?.querySelectorAll("button") ?? [])].find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;`,
        label,
        scope,
      ),
    `the button ${label}`,
  );
  await app.session.click(Object.values(element)[0]);
}

const setField = (app, css, value) => setFieldOf(app.session, css, value);

/** Asks to close window main as its close button does, without waiting on the closing window. */
function requestClose(app) {
  return app.session.execute("window.__PRAXLE__.invoke('e2e_request_close'); return true;");
}

/** Waits for the shell with the start-up screen gone; a fatal screen fails at once with its text. */
async function landed(app) {
  const state = await waitFor(
    () =>
      app.session.execute(
        `const fatal = document.querySelector(".fatal-screen");
         if (fatal) return { fatal: fatal.textContent };
         return document.querySelector(".shell") && !document.querySelector(".startup-screen") ? { shell: true } : null;`,
      ),
    "the shell",
  );
  assert.equal(state.fatal, undefined, "the fatal screen");
}

before(async () => {
  environment = await startEnvironment();
  modelServer = await startModelServer();
  modelServerUrl = `http://127.0.0.1:${modelServer.address().port}/v1`;
});
after(async () => {
  modelServer?.close();
  await environment?.stop();
});

describe("a first start", () => {
  let app;
  let project;
  before(async () => {
    project = mkdtempSync(join(environment.home, "project-"));
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
  });

  it("shows the start-up screen, then Home", async () => {
    await landed(app);
    assert.ok(["", "#/"].includes(await hash(app)));
    assert.equal(await text(app, ".topbar-title"), "Home");
    assert.ok(await present(app, ".open-project"));
    await screenshot(app, "window-home-first.png");
  });

  it("opens a picked folder in a tab on the workspace route, and a cancelled pick stays on Home", async () => {
    await app.call("e2e_script_pick", { path: project });
    await clickButton(app, "Open folder…");
    await waitFor(async () => (await hash(app)) === "#/workspace", "the workspace route");
    assert.equal(await text(app, ".workspace-tab.selected .workspace-tab-name"), basename(project));

    await app.session.execute("location.hash = '#/'");
    await waitFor(async () => (await text(app, ".topbar-title")) === "Home", "Home again");
    await app.call("e2e_script_pick", { path: null });
    const picksBefore = (await app.call("e2e_log")).ok.filter((entry) => entry.startsWith("pick ")).length;
    await clickButton(app, "Open folder…");
    await waitFor(async () => {
      const picks = (await app.call("e2e_log")).ok.filter((entry) => entry.startsWith("pick ")).length;
      const idle = await app.session.execute("return !document.querySelector('.open-project button.primary').disabled");
      return picks > picksBefore && idle;
    }, "the cancelled pick");
    assert.equal(await hash(app), "#/");
    assert.equal(await present(app, ".home-main > .alert"), false);
  });

  it("adds a model server on loopback and lists its models", async () => {
    await app.session.execute("location.hash = '#/models'");
    await waitFor(() => present(app, ".models-page .empty-state"), "the empty list");
    await screenshot(app, "window-models-empty.png");
    await clickButton(app, "Add model server", ".hero");
    await waitFor(() => present(app, ".provider-form"), "the form");
    await setField(app, ".provider-form input[required]", "Test server");
    await setField(app, ".provider-form input.mono", modelServerUrl);
    await clickButton(app, "Add model server", ".provider-form");
    await waitFor(async () => {
      const card = await text(app, ".provider-card");
      return card && MODELS.every((id) => card.includes(id)) ? card : null;
    }, "the server's models");
    assert.match(await text(app, ".provider-status"), /^Online · \d+ ms · 2 models$/);
    await screenshot(app, "window-models.png");
  });

  it("switches to the dark theme", async () => {
    await app.session.execute("location.hash = '#/settings'");
    await waitFor(() => present(app, "#theme"), "the theme setting");
    await setField(app, "#theme", "dark");
    await waitFor(
      async () => (await app.session.execute("return document.documentElement.dataset.theme")) === "dark",
      "data-theme dark",
    );
    assert.equal(
      await app.session.execute("return document.querySelector('#theme').selectedOptions[0].textContent"),
      "Dark",
    );
    await waitFor(async () => (await text(app, ".saved-mark"))?.includes("Saved"), "the Saved mark");
    await screenshot(app, "window-settings.png");
  });
});

describe("after a restart", () => {
  let app;
  before(async () => {
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
  });

  it("restores the workspace on its route and keeps the dark theme", async () => {
    await landed(app);
    await waitFor(async () => (await hash(app)) === "#/workspace", "the restored workspace");
    assert.equal(await app.session.execute("return document.documentElement.dataset.theme"), "dark");
    assert.equal(
      await app.session.execute("return getComputedStyle(document.body).backgroundColor"),
      "rgb(21, 24, 29)",
    );

    const one = await app.call("create_provider", {
      input: {
        name: "Single",
        kind: "open_ai_compatible",
        base_url: modelServerUrl.replace("/v1", "/one/v1"),
        api_key: null,
        allow_public: false,
      },
    });
    assert.ok(one.ok, JSON.stringify(one.error));
    await app.session.execute("location.hash = '#/'");
    const lines = await waitFor(async () => {
      const found = await app.session.execute(
        "return [...document.querySelectorAll('.home-status .status-line')].map((line) => line.textContent)",
      );
      const test = found.find((line) => line.includes("Test server"));
      const single = found.find((line) => line.includes("Single"));
      return test?.includes("models") && single?.includes("model") ? { test, single } : null;
    }, "Home with its server cards");
    assert.match(lines.test, /2 models$/);
    assert.match(lines.single, /1 model$/);
    await screenshot(app, "window-home.png");
  });
});

describe("closing the window", () => {
  let app;
  before(async () => {
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
  });

  it("asks before unsaved work is lost: Cancel keeps the window, leaving closes it", async () => {
    await landed(app);
    await app.session.execute("window.__praxleE2E.reportUnsavedFiles('e2e', 1)");
    await requestClose(app);
    await waitFor(() => present(app, ".confirm-dialog"), "the question");
    assert.equal(await text(app, ".confirm-dialog h2"), "Leave without saving?");
    assert.equal(await text(app, ".confirm-message"), "1 file has unsaved changes.");
    assert.equal(await app.session.execute("return document.activeElement?.textContent"), "Cancel");

    await clickButton(app, "Cancel", ".confirm-dialog");
    await waitFor(async () => !(await present(app, ".confirm-dialog")), "the question to go");
    assert.equal((await app.call("e2e_pid")).ok, app.pid);

    await requestClose(app);
    // The window may be gone before the driver answers the click.
    await clickButton(app, "Leave without saving", ".confirm-dialog").catch((error) => {
      if (!/no such window/.test(error.message)) throw error;
    });
    await waitFor(() => !isRunning(app.pid), "the app to end");
  });
});

describe("closing with nothing unsaved", () => {
  let app;
  before(async () => {
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
  });

  it("closes at once", async () => {
    await landed(app);
    await requestClose(app);
    await waitFor(() => !isRunning(app.pid), "the app to end");
  });
});

describe("a workspace opened and then deleted outside the page", () => {
  let app;
  let folder;
  before(async () => {
    folder = mkdtempSync(join(environment.home, "outside-"));
    writeFileSync(join(folder, "hello.py"), "print('hello')\n");
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
    rmSync(folder, { recursive: true, force: true });
  });

  it("shows a workspace opened by a command while none is shown", async () => {
    await landed(app);
    for (const open of (await app.call("open_workspaces")).ok) await app.call("close_workspace", { id: open.id });
    await app.session.execute("location.hash = '#/workspace'");
    await waitFor(
      async () => (await texts(app, ".empty-state h3")).includes("No workspace open"),
      "no workspace shown",
    );
    assert.ok((await app.call("open_workspace_path", { path: folder })).ok);
    await waitFor(
      async () => (await text(app, ".workspace-tab.selected .workspace-tab-name")) === basename(folder),
      "its tab selected",
    );
    await waitFor(async () => (await texts(app, ".tree-row")).some((t) => t.includes("hello.py")), "its files");
    assert.deepEqual(await texts(app, ".empty-state h3"), []);
  });

  it("says on each of its pages that the folder is gone, and lists none of its files", async () => {
    rmSync(folder, { recursive: true, force: true });
    const refresh = await waitFor(
      () => app.session.execute("return document.querySelector('button[aria-label=\"Refresh files\"]')"),
      "Refresh files",
    );
    await app.session.click(Object.values(refresh)[0]);
    const notice = await waitFor(() => text(app, ".folder-gone span"), "the notice on the workspace page");
    assert.equal(
      notice,
      `The folder ${folder} is gone: it was moved or deleted. Put it back, or remove this workspace on Home.`,
    );
    assert.deepEqual(await texts(app, ".tree-row"), []);
    assert.deepEqual(
      (await texts(app, "[role=alert]")).filter((t) => t.includes(folder)),
      [`${notice}Check again`],
    );
    await screenshot(app, "window-folder-gone.png");

    await app.session.execute("location.hash = '#/git'");
    await waitFor(async () => (await text(app, ".topbar-title")) === "Git", "the Git page");
    await waitFor(async () => (await text(app, ".folder-gone span")) === notice, "the same notice on the Git page");
    assert.deepEqual(await texts(app, ".empty-state h3"), [], "no other notice on the Git page");
  });
});
