// A kill in the middle of a reply loses at most the last seconds of its text: the real program
// streams a slow reply from the fake model server, is killed with SIGKILL, and is started again
// on the same data folder.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";

const run = promisify(execFile);
const PIECE_DELAY_MS = 200;
const PIECES = Array.from({ length: 150 }, (_, i) => `piece ${i} é😀 `);
// The writer saves every 2 s; what streamed since its last save, and while the kill lands, is lost.
const CHECKPOINT_PERIOD_MS = 2000;
const KILL_SLACK_MS = 1500;

let environment;
let server;
let app;
let database;

async function sql(text) {
  const { stdout } = await run("sqlite3", ["-cmd", ".timeout 5000", database, text]);
  return stdout.trim();
}
/** Every row of every table, the streamed message's own text and status left out. */
async function everythingBut(messageId) {
  const tables = (await sql("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"))
    .split("\n")
    .filter(Boolean);
  const rows = {};
  for (const table of tables) {
    const { stdout } = await run("sqlite3", ["-json", "-cmd", ".timeout 5000", database, `SELECT * FROM "${table}" ORDER BY rowid`]);
    rows[table] = JSON.parse(stdout || "[]");
  }
  for (const row of rows.chat_messages) {
    if (row.id === messageId) {
      delete row.content;
      delete row.status;
    }
  }
  return rows;
}

before(async () => {
  environment = await startEnvironment();
  server = await startModelServer();
  app = await launchApp(environment);
  database = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "praxle.sqlite");
});
after(async () => {
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

it("keeps the streamed text of a reply killed mid-stream, up to its last checkpoint", async () => {
  const provider = await app.call("create_provider", {
    input: { name: "Slow", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
  });
  assert.ok(provider.ok, JSON.stringify(provider.error));
  const chat = (
    await app.call("create_session", {
      workspaceId: null, providerId: provider.ok.id, modelId: "fake-model", mode: "chat", access: "none", skills: [],
    })
  ).ok;
  await server.script([{ content: PIECES, delay_ms: PIECE_DELAY_MS }]);
  const started = (await app.call("send_message", { sessionId: chat.id, content: "Tell me a long story" })).ok;
  const messageId = started.assistant.id;
  const shownText = async () =>
    (await app.session.execute("return window.__praxleE2E.events"))
      .filter((e) => e.type === "chat_delta" && e.message_id === messageId)
      .map((e) => e.content)
      .join("");
  // Several seconds of text, and at least one checkpoint in the row.
  await waitFor(async () => (await shownText()).length >= PIECES.slice(0, 30).join("").length, "six seconds of text");
  await waitFor(async () => (await sql(`SELECT length(content) FROM chat_messages WHERE id = '${messageId}'`)) > 0, "a checkpoint");
  const before = await everythingBut(messageId);
  const shown = await shownText();
  await app.kill();

  app = await launchApp(environment);
  const [status, stored] = JSON.parse(
    (await run("sqlite3", ["-json", database, `SELECT status, content FROM chat_messages WHERE id = '${messageId}'`])).stdout,
  ).map(Object.values)[0] ?? [];
  assert.equal(status, "interrupted");
  // The row holds whole pieces of what streamed, in order: a prefix of the script's text.
  const full = PIECES.join("");
  assert.ok(full.startsWith(stored), `stored text is not what streamed: ${JSON.stringify(stored.slice(-40))}`);
  const storedPieces = PIECES.findIndex((_, i) => PIECES.slice(0, i + 1).join("").length > stored.length);
  const shownPieces = PIECES.findIndex((_, i) => PIECES.slice(0, i + 1).join("").length > shown.length);
  const allowed = Math.ceil((CHECKPOINT_PERIOD_MS + KILL_SLACK_MS) / PIECE_DELAY_MS);
  console.log(`the row kept ${storedPieces} of the ${shownPieces} pieces the window had shown`);
  assert.ok(
    shownPieces - storedPieces <= allowed,
    `the row lost ${shownPieces - storedPieces} pieces of ${shownPieces} shown (allowed ${allowed})`,
  );
  // Nothing else changed, and the chat shows the kept text.
  assert.deepEqual(await everythingBut(messageId), before);
  const page = (await app.call("list_message_page", { sessionId: chat.id })).ok;
  const listed = page.messages.find((m) => m.id === messageId);
  assert.equal(listed.status, "interrupted");
  assert.equal(listed.content, stored);
});

it("tells on the card why a command waiting for approval when the program was killed never ran", async () => {
  const project = join(environment.home, "killed");
  mkdirSync(project, { recursive: true });
  const workspace = (await app.call("open_workspace_path", { path: project })).ok;
  const provider = (await app.call("list_providers")).ok[0];
  const chat = (
    await app.call("create_session", {
      workspaceId: workspace.id, providerId: provider.id, modelId: "fake-model", mode: "chat", access: "agent", skills: [],
    })
  ).ok;
  await server.script([
    { tool_calls: [{ id: "call-1", name: "run_command", arguments: ['{"program": "python3", "args": ["build.py"]}'] }] },
  ]);
  await app.call("send_message", { sessionId: chat.id, content: "Build it" });
  const waiting = () =>
    app.session.execute("return window.__praxleE2E.events.some((e) => e.type === 'tool_action_updated' && e.action.status === 'awaiting_approval')");
  await waitFor(waiting, "the command to wait for approval");
  await app.kill();

  app = await launchApp(environment);
  await waitFor(() => app.session.execute("return !!document.querySelector('.shell') && !document.querySelector('.startup-screen')"), "the shell");
  await app.session.execute("location.hash = '#/workspace'");
  const card = await waitFor(
    () =>
      app.session.execute(
        `const card = document.querySelector(".action-card");
         return card ? { status: card.querySelector(".action-status").textContent, body: card.querySelector(".action-body")?.textContent ?? "" } : null;`,
      ),
    "the action card",
  );
  assert.equal(card.status, "Interrupted");
  assert.ok(
    card.body.includes("Praxle stopped before this finished. Check the workspace before trying again."),
    `the card says: ${card.body}`,
  );
});
