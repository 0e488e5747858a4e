// The Queue page in the real window against the fake model server program: a task added with
// Enter goes from Up next to Now running to Done; a running task shows "Pausing…" after Pause; a
// queued row moves down and is pinned; a completed task is deleted after its confirmation;
// screenshots in the light and the dark theme.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { screenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";
import { KEYS } from "./webdriver.mjs";

let environment;
let server;
let app;
let workspace;

const run = promisify(execFile);
const sql = async (text) => {
  const database = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "praxle.sqlite");
  return (await run("sqlite3", ["-cmd", ".timeout 5000", database, text])).stdout.trim();
};

const texts = (css) =>
  app.session.execute(
    "return [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length).map((e) => e.textContent)",
    css,
  );

// Resolves once nothing under `css` moves: its boxes the same across two painted frames and no
// animation running in it, so that a click lands on the row it was aimed at.
const settled = (css) =>
  app.session.executeAsync(
    `const boxes = () => JSON.stringify([...document.querySelectorAll(arguments[0] + " *")].map((e) => {
       const r = e.getBoundingClientRect();
       return [r.x, r.y, r.width, r.height];
     }));
     const before = boxes();
     await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
     const moving = document.getAnimations().some((a) =>
       a.playState === "running" && a.effect?.target?.closest?.(arguments[0]));
     return !moving && boxes() === before;`,
    css,
  );

// What the queue shows, for a wait that failed.
const queueSeen = async () =>
  JSON.stringify({ upNext: await texts(".up-next .queue-row-title"), alerts: await texts("[role=alert]") });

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
    // Its only step was its last, so it completed, and its Done row says the pause came too late.
    assert.equal(await statusOf("Long one"), "completed");
    await app.session.click(await app.session.find(".queue-done summary"));
    await waitFor(
      async () =>
        (await texts(".queue-done .queue-row-reason")).includes(
          "The pause came after its last step, so it finished instead.",
        ),
      "the late pause on the Done row",
    );
    await app.session.click(await app.session.find(".queue-done summary"));
  });

  it("says on the Done row that a prompt too long for the model went with only its ends", async () => {
    const narrow = await startModelServer(["--flavour", "vllm", "--model", "narrow:4096"]);
    try {
      const provider = (
        await app.call("create_provider", {
          input: {
            name: "Narrow",
            kind: "open_ai_compatible",
            base_url: narrow.base,
            api_key: null,
            allow_public: false,
          },
        })
      ).ok;
      await narrow.script([{ content: ["Read it."] }]);
      const created = await app.call("create_task", {
        input: {
          workspace_id: workspace.id,
          title: "Huge prompt",
          prompt: "x".repeat(100000),
          provider_id: provider.id,
          model_id: "narrow",
          access: "ask",
          approval: "manual",
          priority: 50,
          depends_on: [],
          draft: false,
        },
      });
      assert.ok(created.ok, JSON.stringify(created.error));
      await waitFor(async () => (await statusOf("Huge prompt")) === "completed", "the long task's end");
      await app.session.click(await app.session.find(".queue-done summary"));
      await waitFor(
        async () =>
          (await texts(".queue-done .queue-row-reason")).includes(
            "Its prompt was too long for the model, which got only its start and end.",
          ),
        "the cut prompt on the Done row",
      );
      await app.session.click(await app.session.find(".queue-done summary"));
    } finally {
      await narrow.stop();
    }
  });

  it("moves, pins and deletes rows", async () => {
    await server.script([{ content: ["Held"], hold_after: 0 }]);
    // One task runs and holds the workspace, so the next three stay queued.
    await addTask("Blocker");
    await waitFor(async () => (await statusOf("Blocker")) === "running", "the blocker running");
    for (const prompt of ["First", "Second", "Third"]) await addTask(prompt);
    await waitFor(async () => (await texts(".up-next .queue-row-title")).length === 3, "three queued rows");
    await waitFor(() => settled(".up-next"), "the queued rows to settle");
    await clickButton("More for First");
    await clickButton("Move down");
    await waitFor(
      async () => JSON.stringify(await texts(".up-next .queue-row-title")) === '["Second","First","Third"]',
      "the new order",
      undefined,
      queueSeen,
    );
    await waitFor(() => settled(".up-next"), "the queued rows to settle");
    await clickButton("Pin Third to run next");
    await waitFor(async () => (await texts(".up-next .queue-row-title"))[0] === "Third", "the pinned row first");
    await waitFor(() => settled(".up-next"), "the queued rows to settle");
    // Drag First's handle onto Second's upper half: it lands right below the pinned row.
    const [from, to] = await app.session.execute(
      `const rows = [...document.querySelectorAll(".up-next > li")];
       const handle = rows[2].querySelector(".drag-handle").getBoundingClientRect();
       const target = rows[1].getBoundingClientRect();
       return [[handle.x + handle.width / 2, handle.y + handle.height / 2], [handle.x + handle.width / 2, target.y + 4]];`,
    );
    const at = ([x, y]) => ({
      type: "pointerMove",
      duration: 50,
      origin: "viewport",
      x: Math.round(x),
      y: Math.round(y),
    });
    await app.session.command("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            at(from),
            { type: "pointerDown", button: 0 },
            at([from[0], (from[1] + to[1]) / 2]),
            at(to),
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
    await app.session.command("DELETE", "/actions");
    await waitFor(
      async () => JSON.stringify(await texts(".up-next .queue-row-title")) === '["Third","First","Second"]',
      "the order after the drag",
      undefined,
      queueSeen,
    );
    await screenshot(app, "window-queue-light.png");
    // The queued ones leave the queue first, so that none starts once the blocker stops.
    for (const task of await tasks()) {
      if (task.status === "queued") assert.ok((await app.call("cancel_task", { id: task.id })).ok);
    }
    await clickButton("Stop", ".queue-card");
    await waitFor(async () => (await statusOf("Blocker")) === "cancelled", "the blocker cancelled");

    await app.session.click(await app.session.find(".queue-done summary"));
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

describe("a kill while a task streams", () => {
  it("leaves the task interrupted with its streamed text, and a retry picks it up in the same chat", async () => {
    const pieces = Array.from({ length: 60 }, (_, i) => `word${i} `);
    await server.script([{ content: pieces, delay_ms: 150 }]);
    await addTask("Stream it");
    await waitFor(async () => (await statusOf("Stream it")) === "running", "the task running");
    const task = (await tasks()).find((t) => t.title === "Stream it");
    await waitFor(
      async () =>
        Number(
          await sql(
            `SELECT length(content) FROM chat_messages WHERE session_id = '${task.session_id}' AND role = 'assistant'`,
          ),
        ) > 0,
      "a checkpoint of the reply",
    );
    const others = (await tasks())
      .filter((t) => t.id !== task.id)
      .map((t) => [t.id, t.status, t.position])
      .sort();
    await app.kill();

    app = await launchApp(environment);
    const stored = (await tasks()).find((t) => t.id === task.id);
    assert.equal(stored.status, "interrupted");
    assert.equal(stored.error, "Praxle stopped while this task was running. Check the workspace, then retry.");
    const history = (await app.call("task_events", { id: task.id })).ok;
    assert.equal(history.at(-1).to_status, "interrupted");
    assert.equal(history.at(-1).note, "Praxle stopped while this task ran");
    const [status, content] = (
      await sql(
        `SELECT status || '|' || content FROM chat_messages WHERE session_id = '${task.session_id}' AND role = 'assistant'`,
      )
    ).split("|");
    assert.equal(status, "interrupted");
    assert.ok(content.length > 0 && pieces.join("").startsWith(content), content);
    assert.deepEqual(
      (await tasks())
        .filter((t) => t.id !== task.id)
        .map((t) => [t.id, t.status, t.position])
        .sort(),
      others,
    );

    await server.script([{ content: ["Finished."] }]);
    const asked = (await server.requests()).length;
    assert.ok((await app.call("retry_task", { id: task.id })).ok);
    await waitFor(async () => (await statusOf("Stream it")) === "completed", "the retried task's end");
    const retried = (await tasks()).find((t) => t.id === task.id);
    assert.equal(retried.session_id, task.session_id);
    const request = (await server.requests())[asked];
    const lastUser = request.messages.filter((m) => m.role === "user").at(-1);
    assert.equal(
      lastUser.content,
      "The previous attempt did not finish (Praxle stopped while this task was running. Check the workspace, " +
        "then retry.). Check the current state of the workspace, then continue the task.",
    );
  });
});
