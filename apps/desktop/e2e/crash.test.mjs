// A kill in the middle of a reply loses at most the last seconds of its text: the real program
// streams a slow reply from the fake model server, is killed with SIGKILL, and is started again
// on the same data folder. A command that runs when the program is killed ends with it. A stack
// overflow on a pool thread leaves a report that the next start shows.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { eachProcess, launchApp, startEnvironment, waitFor } from "./harness.mjs";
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
    const { stdout } = await run("sqlite3", [
      "-json",
      "-cmd",
      ".timeout 5000",
      database,
      `SELECT * FROM "${table}" ORDER BY rowid`,
    ]);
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
      workspaceId: null,
      providerId: provider.ok.id,
      modelId: "fake-model",
      mode: "chat",
      access: "none",
      skills: [],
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
  await waitFor(
    async () => (await sql(`SELECT length(content) FROM chat_messages WHERE id = '${messageId}'`)) > 0,
    "a checkpoint",
  );
  const before = await everythingBut(messageId);
  const shown = await shownText();
  await app.kill();

  app = await launchApp(environment);
  const [status, stored] =
    JSON.parse(
      (await run("sqlite3", ["-json", database, `SELECT status, content FROM chat_messages WHERE id = '${messageId}'`]))
        .stdout,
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
      workspaceId: workspace.id,
      providerId: provider.id,
      modelId: "fake-model",
      mode: "chat",
      access: "agent",
      skills: [],
    })
  ).ok;
  await server.script([
    {
      tool_calls: [{ id: "call-1", name: "run_command", arguments: ['{"program": "python3", "args": ["build.py"]}'] }],
    },
  ]);
  await app.call("send_message", { sessionId: chat.id, content: "Build it" });
  const waiting = () =>
    app.session.execute(
      "return window.__praxleE2E.events.some((e) => e.type === 'tool_action_updated' && e.action.status === 'awaiting_approval')",
    );
  await waitFor(waiting, "the command to wait for approval");
  await app.kill();

  app = await launchApp(environment);
  await waitFor(
    () =>
      app.session.execute("return !!document.querySelector('.shell') && !document.querySelector('.startup-screen')"),
    "the shell",
  );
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

// A program whose grandchild leaves its session, says it started, and would write once its long
// sleep ended: only being ended stops it.
const GRANDCHILD_WRITER = `import { spawn } from "node:child_process";
spawn("sh", ["-c", "echo started > started; sleep 300; echo late > late.txt", "praxle-e2e-grandchild"], {
  detached: true,
  stdio: "ignore",
});
setInterval(() => {}, 1000);
`;

/** The live processes whose working folder lies in one of `folders`, or that carry the marker. */
function processesIn(folders) {
  const found = [];
  eachProcess((pid, [state]) => {
    if (state === "Z") return;
    const cwd = readlinkSync(`/proc/${pid}/cwd`);
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ").trim();
    if (
      folders.some((folder) => cwd === folder || cwd.startsWith(`${folder}/`)) ||
      cmdline.includes("praxle-e2e-grandchild")
    ) {
      found.push(`${pid} ${cmdline}`);
    }
  });
  return found;
}

it("ends an approved and an unasked command, with their grandchildren, when it is killed", async () => {
  const approvedProject = mkdtempSync(join(tmpdir(), "praxle-approved-"));
  const unaskedProject = mkdtempSync(join(tmpdir(), "praxle-unasked-"));
  writeFileSync(join(approvedProject, "holder.mjs"), GRANDCHILD_WRITER);
  writeFileSync(join(unaskedProject, "sleeper.test.mjs"), GRANDCHILD_WRITER);
  const projects = [approvedProject, unaskedProject];
  try {
    const provider = (
      await app.call("create_provider", {
        input: {
          name: "Commands",
          kind: "open_ai_compatible",
          base_url: server.base,
          api_key: null,
          allow_public: false,
        },
      })
    ).ok;
    const chatIn = async (folder) => {
      const workspace = (await app.call("open_workspace_path", { path: folder })).ok;
      return (
        await app.call("create_session", {
          workspaceId: workspace.id,
          providerId: provider.id,
          modelId: "fake-model",
          mode: "chat",
          access: "agent",
          skills: [],
        })
      ).ok;
    };
    const runCommand = (id, program, args) => ({
      tool_calls: [{ id, name: "run_command", arguments: [JSON.stringify({ program, args })] }],
    });
    await server.script([
      runCommand("call-approved", "node", ["holder.mjs"]),
      runCommand("call-unasked", "node", ["--test", "sleeper.test.mjs"]),
      { content: ["Done."] },
    ]);

    // Manual mode: the user approves the command.
    const manual = await chatIn(approvedProject);
    await app.call("send_message", { sessionId: manual.id, content: "Run the holder" });
    const waiting = await waitFor(
      async () =>
        (await sql(`SELECT id FROM tool_actions WHERE session_id = '${manual.id}' AND status = 'awaiting_approval'`)) ||
        null,
      "the approval card",
    );
    assert.equal((await app.call("decide_action", { actionId: waiting, approve: true })).error, undefined);
    await waitFor(() => existsSync(join(approvedProject, "started")), "the approved command's grandchild");

    // Auto mode: a test run goes without asking, inside the sandbox.
    const auto = await chatIn(unaskedProject);
    await app.call("set_session_approval", { sessionId: auto.id, approval: "auto" });
    await app.call("send_message", { sessionId: auto.id, content: "Run the tests" });
    await waitFor(() => existsSync(join(unaskedProject, "started")), "the unasked command's grandchild");
    assert.match(await sql(`SELECT preview FROM tool_actions WHERE session_id = '${auto.id}'`), /"sandboxed":true/);

    const running = processesIn(projects);
    assert.ok(running.filter((p) => p.includes("praxle-e2e-grandchild")).length >= 2, running.join("\n"));
    const killed = app.kill();
    await waitFor(
      () => processesIn(projects).length === 0,
      "every process of both commands to end",
      undefined,
      () => processesIn(projects).join("\n"),
    );
    await killed;

    // Nothing of theirs can write any more; after a restart both actions read as interrupted.
    app = await launchApp(environment);
    assert.equal(
      await sql(
        `SELECT group_concat(status || ',' || (process_pid IS NULL), ' ') FROM tool_actions WHERE session_id IN ('${manual.id}', '${auto.id}')`,
      ),
      "interrupted,1 interrupted,1",
    );
    for (const folder of projects) assert.equal(existsSync(join(folder, "late.txt")), false, folder);
  } finally {
    for (const folder of projects) rmSync(folder, { recursive: true, force: true });
  }
});

it("writes a report of a stack overflow on a pool thread, shown at the next start", async () => {
  const crashDir = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "crash-logs");
  const panics = () => readdirSync(crashDir).filter((name) => name.endsWith("-panic.log"));
  assert.deepEqual(panics(), [], "the rest of the suite crashed nothing");
  // Started after the driver's call has returned: the program ends while the call runs.
  await app.session.execute("setTimeout(() => window.__PRAXLE__.invoke('e2e_overflow_stack', {}), 100); return true;");
  await app.ended("the program to end of the stack overflow");
  const [name] = panics();
  assert.ok(name, `no panic report in ${readdirSync(crashDir).join(", ")}`);
  const text = readFileSync(join(crashDir, name), "utf8");
  assert.match(text, /^Praxle panicked\n\nTime: /);
  assert.match(text, /\nMessage: fatal signal SIGSEGV \(invalid memory access\)\n/);
  assert.match(text, /\nThread: praxle-worker\n\nBacktrace:\n/);

  app = await launchApp(environment);
  const shown = await waitFor(
    () =>
      app.session.execute("return document.querySelector('.crash-prompt .problem-report-text')?.textContent ?? null"),
    "the crash prompt",
  );
  assert.equal(shown, text);
});
