// Figures of the chat and the editor in the real window, printed for the record and never
// checked: DOM nodes of a 2,000-message chat at its first page and with every page loaded, the
// time per older page, frame times while scrolling and while a 190,000-unit reply streams at the
// end, and the time to open the first editor.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { startModelServer } from "./model_server.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";

const run = promisify(execFile);
const MESSAGES = 2000;
const REPLY_UNITS = 190_000;

let environment;
let server;
let app;
const figures = {};

const js = (script, ...args) => app.session.execute(script, ...args);
const asyncJs = (script, ...args) => app.session.executeAsync(script, ...args);

/** Frame intervals in the page while `action` (page script) runs, as p50, p95 and max in ms. */
const FRAMES = `
  const gaps = [];
  let last = performance.now();
  let running = true;
  const tick = (now) => { gaps.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  await ACTION;
  running = false;
  gaps.sort((a, b) => a - b);
  const at = (q) => Math.round(gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))] * 10) / 10;
  return { frames: gaps.length, p50: at(0.5), p95: at(0.95), max: Math.round(gaps.at(-1) * 10) / 10 };`;

before(async () => {
  environment = await startEnvironment();
  server = await startModelServer();
  const project = join(environment.home, "figures");
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, "main.rs"), 'fn main() {\n    println!("hello");\n}\n');
  app = await launchApp(environment);
  // Measuring runs page scripts for longer than a test step usually waits.
  await app.session.command("POST", "/timeouts", { script: 300000 });
  app.session.commandLimitMs = 310000;
  const provider = (
    await app.call("create_provider", {
      input: { name: "Fake", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
    })
  ).ok;
  const workspace = (await app.call("open_workspace_path", { path: project })).ok;
  const chat = (
    await app.call("create_session", {
      workspaceId: workspace.id,
      providerId: provider.id,
      modelId: "fake-model",
      mode: "chat",
      access: "none",
      skills: [],
    })
  ).ok;
  const database = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "praxle.sqlite");
  const body =
    "## Step %d\\n\\nSome **bold** text, a list:\\n\\n- one\\n- two\\n\\n```rust\\nfn step_%d() -> u32 {\\n    %d\\n}\\n```\\n";
  await run("sqlite3", [
    "-cmd",
    ".timeout 5000",
    database,
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${MESSAGES - 1}) ` +
      `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) ` +
      `SELECT printf('m%04d', i), '${chat.id}', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, ` +
      `CASE i % 2 WHEN 0 THEN printf('Question %d', i) ELSE replace(printf('${body}', i, i, i), '\\n', char(10)) END, ` +
      `'complete', '2025-01-01T00:00:00.000Z' FROM n`,
  ]);
  // The page before the reload may already show the chat (opening the workspace shows it), so
  // the wait marks that page and counts only in the reloaded one.
  await js(
    `window.figuresBeforeReload = true; localStorage.setItem("praxle.selectedWorkspace", arguments[0]); location.hash = "#/workspace"; location.reload(); return true;`,
    workspace.id,
  );
  await waitFor(
    () =>
      js(
        `return !window.figuresBeforeReload && !!document.querySelector('[data-message="m${String(MESSAGES - 1).padStart(4, "0")}"]')`,
      ),
    "the chat's last message",
    60000,
  );
});

after(async () => {
  console.log(`figures: ${JSON.stringify(figures)}`);
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

it("measures a 2,000-message chat and a long streaming reply", async () => {
  const nodes = () => js("return document.getElementsByTagName('*').length");
  figures.domNodesFirstPage = await nodes();
  const pageTimes = [];
  for (;;) {
    const loaded = await js("return document.querySelectorAll('.message-group').length");
    if (loaded >= MESSAGES) break;
    const took = await asyncJs(
      `const log = document.querySelector(".chat-log");
       const before = document.querySelectorAll(".message-group").length;
       const start = performance.now();
       log.dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true }));
       log.scrollTop = 0;
       log.dispatchEvent(new Event("scroll"));
       while (document.querySelectorAll(".message-group").length === before) await new Promise((r) => setTimeout(r, 5));
       await new Promise((r) => requestAnimationFrame(() => r()));
       return performance.now() - start;`,
    );
    pageTimes.push(Math.round(took));
  }
  figures.olderPageMs = pageTimes;
  figures.domNodesAllLoaded = await nodes();
  figures.scrollFrames = await asyncJs(
    FRAMES.replace(
      "ACTION",
      `(async () => {
         const log = document.querySelector(".chat-log");
         for (let top = 0; top < log.scrollHeight; top += 600) {
           log.scrollTop = top;
           await new Promise((r) => requestAnimationFrame(() => r()));
         }
       })()`,
    ),
  );

  const piece = "Some streamed words with `code` and **bold**. ";
  const pieces = Array.from({ length: Math.ceil(REPLY_UNITS / piece.length) }, () => piece);
  await server.script([{ content: pieces }]);
  const sent = js(
    `const box = document.querySelector("textarea[aria-label=Message]");
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "Write a lot");
     box.dispatchEvent(new Event("input", { bubbles: true }));
     return true;`,
  );
  await sent;
  figures.streamFrames = await asyncJs(
    FRAMES.replace(
      "ACTION",
      `(async () => {
         [...document.querySelectorAll(".composer button")].find((b) => b.textContent === "Send").click();
         const count = window.__praxleE2E.events.length;
         while (!window.__praxleE2E.events.slice(count).some((e) => e.type === "chat_finished")) {
           await new Promise((r) => setTimeout(r, 20));
         }
         // The finished text is laid out once the writing cursor has gone.
         while (document.querySelector(".chat-cursor")) await new Promise((r) => setTimeout(r, 20));
         await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
       })()`,
    ),
  );
  // Every piece shows once: its words without the Markdown marks, the last blank trimmed.
  const rendered = "Some streamed words with code and bold. ";
  assert.equal(
    await js("return [...document.querySelectorAll('.chat-message.role-assistant')].at(-1).textContent.length"),
    pieces.length * rendered.length - 1,
  );

  figures.firstEditorOpenMs = Math.round(
    await asyncJs(
      `const start = performance.now();
       [...document.querySelectorAll(".tree-row")].find((r) => r.textContent === "main.rs").click();
       while (!document.querySelector(".ide-panel:not(.hidden) .monaco-editor .view-line")) await new Promise((r) => setTimeout(r, 5));
       return performance.now() - start;`,
    ),
  );
});
