// The Queue page in the real window against the fake model server program: a task added with
// Enter goes from Up next to Now running to Done; a running task shows "Pausing…" after Pause; a
// queued row moves down and is pinned; a completed task is deleted after its confirmation;
// screenshots in the light and the dark theme.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";
import { KEYS } from "./webdriver.mjs";

let environment;
let server;
let app;
let workspace;

const texts = (css) =>
  app.session.execute(
    "return [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length).map((e) => e.textContent)",
    css,
  );

async function clickButton(label, scope = "body") {
  const element = await waitFor(
    () =>
      app.session.execute(
        `const scope = document.querySelector(arguments[1]);
         return [...(scope?.querySelectorAll("button") ?? [])].find((b) =>
           (b.textContent.trim() === arguments[0] || b.getAttribute("aria-label") === arguments[0]) && !b.disabled) ?? null;`,
        label,
        scope,
      ),
    `the button ${label}`,
  );
  await app.session.click(Object.values(element)[0]);
}

async function addTask(prompt) {
  const box = await waitFor(() => app.session.find("textarea[aria-label='New task']"), "the task field");
  await app.session.sendKeys(box, prompt);
  await app.session.sendKeys(box, KEYS.enter);
}

const tasks = async () => (await app.call("list_tasks")).ok.filter((t) => t.workspace_id === workspace.id);
const statusOf = async (title) => (await tasks()).find((t) => t.title === title)?.status;

before(async () => {
  environment = await startEnvironment();
  server = await startModelServer();
  app = await launchApp(environment);
  const provider = await app.call("create_provider", {
    input: { name: "Fake", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
  });
  assert.ok(provider.ok, JSON.stringify(provider.error));
  const folder = mkdtempSync(join(tmpdir(), "praxle-queue-"));
  workspace = (await app.call("open_workspace_path", { path: folder })).ok;
  assert.ok(workspace);
  await app.session.execute(
    "localStorage.setItem('praxle.lastModel', JSON.stringify({ providerId: arguments[0], modelId: 'fake-model' }));",
    provider.ok.id,
  );
  await app.session.execute("location.hash = '#/queue'");
  await app.session.execute("location.reload()");
  await waitFor(() => app.session.execute("return !!window.__PRAXLE__"), "the page again");
  await app.session.execute("location.hash = '#/queue'");
});
after(async () => {
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

describe("the Queue page", () => {
  it("follows a task added with Enter through its approval to Done", async () => {
    await server.script([
      { tool_calls: [{ id: "call-1", name: "run_command", arguments: ['{"program": "true", "args": []}'] }] },
      { content: ["Done."] },
    ]);
    await addTask("Run the tests");
    await waitFor(async () => (await texts(".queue-card-title")).includes("Run the tests"), "the running card");
    await waitFor(async () => (await texts(".queue-approvals .action-card")).length === 1, "its action card");
    await addTask("Then lint");
    await waitFor(async () => (await texts(".up-next .queue-row-title")).includes("Then lint"), "Up next");
    await screenshot(app, "window-queue-waiting.png");
    await clickButton("Run command", ".queue-approvals");
    await waitFor(async () => (await statusOf("Run the tests")) === "completed", "the task's end");
    await waitFor(async () => (await statusOf("Then lint")) === "completed", "the next task's end");
    await waitFor(async () => (await texts(".queue-done summary h2")).includes("Done (2)"), "Done (2)");
  });

  it("shows a pause under way until the reply stops", async () => {
    await server.script([{ content: ["Working", " on it"], hold_after: 1 }, { content: ["ok"] }]);
    await addTask("Long one");
    await waitFor(async () => (await statusOf("Long one")) === "running", "the task running");
    await clickButton("Pause", ".queue-card");
    await waitFor(async () => (await texts(".queue-card button")).includes("Pausing…"), "Pausing…");
    assert.ok((await texts(".queue-card .hint")).includes("Pausing after this step."));
    await server.release();
    await waitFor(async () => !["running", "queued"].includes(await statusOf("Long one")), "the reply's end");
  });

  it("moves, pins and deletes rows", async () => {
    await server.script([{ content: ["Held"], hold_after: 0 }]);
    // One task runs and holds the workspace, so the next three stay queued.
    await addTask("Blocker");
    await waitFor(async () => (await statusOf("Blocker")) === "running", "the blocker running");
    for (const prompt of ["First", "Second", "Third"]) await addTask(prompt);
    await waitFor(async () => (await texts(".up-next .queue-row-title")).length === 3, "three queued rows");
    await clickButton("More for First");
    await clickButton("Move down");
    await waitFor(
      async () => JSON.stringify(await texts(".up-next .queue-row-title")) === '["Second","First","Third"]',
      "the new order",
    );
    await clickButton("Pin Third to run next");
    await waitFor(async () => (await texts(".up-next .queue-row-title"))[0] === "Third", "the pinned row first");
    await clickButton("Stop", ".queue-card");
    await waitFor(async () => (await statusOf("Blocker")) === "cancelled", "the blocker cancelled");
    await screenshot(app, "window-queue-light.png");

    await clickButton("Delete Blocker");
    await clickButton("Delete", ".modal");
    await waitFor(async () => (await statusOf("Blocker")) === undefined, "the deleted task gone");
    await app.call("update_settings", { patch: { theme: "dark" } });
    await waitFor(
      async () => (await app.session.execute("return document.documentElement.dataset.theme")) === "dark",
      "the dark theme",
    );
    await screenshot(app, "window-queue-dark.png");
  });
});
