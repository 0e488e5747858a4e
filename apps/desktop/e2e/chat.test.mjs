// Chats in the real executable, through the real bridge, against a fake model server on loopback:
// creating a chat, a streamed reply with its events, a message queued into a running reply,
// cancelling, paging through a long chat while a reply streams, and a long reply in the page: found
// by the page's find, selected and copied whole, the same text as a plain render of it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { KEYS } from "./webdriver.mjs";
import { startModelServer } from "./model_server.mjs";

const run = promisify(execFile);

let environment;
let server;
let app;
let database;
let providerId;

async function sql(text) {
  const { stdout } = await run("sqlite3", ["-cmd", ".timeout 5000", database, text]);
  return stdout.trim();
}

const events = () => app.session.execute("return window.__praxleE2E.events");
async function eventsSince(count) {
  return (await events()).slice(count);
}
/** Waits for the chat_finished of a message. */
async function finished(messageId) {
  return waitFor(async () => {
    const all = await events();
    return all.find((e) => e.type === "chat_finished" && e.message.id === messageId);
  }, `chat_finished of ${messageId}`);
}

before(async () => {
  environment = await startEnvironment();
  server = await startModelServer();
  app = await launchApp(environment);
  database = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "praxle.sqlite");
  const provider = await app.call("create_provider", {
    input: { name: "Fake", kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
  });
  assert.ok(provider.ok, JSON.stringify(provider.error));
  providerId = provider.ok.id;
});
after(async () => {
  await app?.quit();
  await server?.stop();
  await environment?.stop();
});

async function newChat(args = {}) {
  const created = await app.call("create_session", {
    workspaceId: null,
    providerId,
    modelId: "fake-model",
    mode: "chat",
    access: "none",
    skills: [],
    ...args,
  });
  assert.ok(created.ok, JSON.stringify(created.error));
  return created.ok;
}

describe("a chat", () => {
  it("is created with its defaults and refused without a workspace for tools", async () => {
    const chat = await newChat({ skills: ["a", "a"] });
    assert.equal(chat.workspace_id, null);
    assert.equal(chat.provider_id, providerId);
    assert.equal(chat.title, "New chat");
    assert.equal(chat.approval, "manual");
    assert.equal(chat.thinking, "default");
    assert.deepEqual(chat.skills, ["a", "a"]);
    assert.deepEqual(
      await app.call("create_session", {
        workspaceId: null,
        providerId,
        modelId: "m",
        mode: "chat",
        access: "ask",
        skills: [],
      }),
      { error: { code: "invalid_input", message: "tool access needs a workspace" } },
    );
    const bad = await app.call("set_session_mode", { sessionId: chat.id, mode: "Chat" });
    assert.match(bad.error, /^invalid args `mode` for command `set_session_mode`: unknown variant `Chat`/);
    const listed = (await app.call("list_sessions", { workspaceId: null })).ok;
    assert.ok(listed.some((c) => c.id === chat.id));
  });

  it("streams a reply with its events", async () => {
    await server.script([{ content: ["Hé", "llo 😀", " there"] }]);
    const chat = await newChat();
    const seen = (await events()).length;
    const started = (await app.call("send_message", { sessionId: chat.id, content: "Say hello\nplease" })).ok;
    assert.equal(started.user.content, "Say hello\nplease");
    assert.equal(started.assistant.status, "streaming");

    const done = await finished(started.assistant.id);
    assert.equal(done.message.content, "Héllo 😀 there");
    assert.equal(done.message.status, "complete");
    const mine = (await eventsSince(seen)).filter((e) => e.session_id === chat.id || e.message?.session_id === chat.id);
    const started_events = mine.filter((e) => e.type === "chat_message_started");
    assert.deepEqual(
      started_events.slice(0, 2).map((e) => e.message),
      [started.user, started.assistant],
    );
    // Pieces that arrive together may come as one delta; the offsets count UTF-16 units, as
    // JavaScript strings do.
    const deltas = mine.filter((e) => e.type === "chat_delta");
    assert.ok(deltas.length >= 1);
    let text = "";
    for (const delta of deltas) {
      assert.equal(delta.message_id, started.assistant.id);
      assert.equal(delta.content_at, text.length);
      text += delta.content;
    }
    assert.equal(text, "Héllo 😀 there");
    assert.equal(mine.at(-1).type, "chat_finished");

    const sessions = (await app.call("list_sessions", { workspaceId: null })).ok;
    assert.equal(sessions.find((c) => c.id === chat.id).title, "Say hello");
  });

  it("takes a queued message into the running reply and refuses a second send", async () => {
    await server.script([{ content: ["First", " answer"], hold_after: 1 }, { content: ["Second answer"] }]);
    const chat = await newChat();
    const started = (await app.call("send_message", { sessionId: chat.id, content: "one" })).ok;
    await waitFor(async () => (await server.requests()).length >= 1, "the first request");

    const queued = (await app.call("queue_message", { sessionId: chat.id, content: "and two" })).ok;
    assert.equal(queued.content, "and two");
    assert.deepEqual(await app.call("send_message", { sessionId: chat.id, content: "three" }), {
      error: { code: "busy", message: "a reply is still streaming in this chat" },
    });

    const before = (await server.requests()).length;
    await server.release();
    const first = await finished(started.assistant.id);
    assert.equal(first.message.content, "First answer");
    // One more step answers the queued message, in a streaming message of its own.
    const next = await waitFor(async () => {
      const all = await events();
      return all.find(
        (e) => e.type === "chat_finished" && e.message.session_id === chat.id && e.message.content === "Second answer",
      );
    }, "the answer to the queued message");
    assert.notEqual(next.message.id, started.assistant.id);
    const requests = await server.requests();
    assert.equal(requests.length, before + 1);
    assert.ok(JSON.stringify(requests.at(-1).messages).includes("and two"));
    const stored = (await app.call("list_messages", { sessionId: chat.id })).ok;
    assert.deepEqual(
      stored.map((m) => [m.role, m.content]),
      [
        ["user", "one"],
        ["assistant", "First answer"],
        ["user", "and two"],
        ["assistant", "Second answer"],
      ],
    );
  });

  it("ends a cancelled reply as cancelled", async () => {
    await server.script([{ content: ["Never", " finished"], hold_after: 1 }]);
    const chat = await newChat();
    const started = (await app.call("send_message", { sessionId: chat.id, content: "go" })).ok;
    await waitFor(async () => {
      const all = await events();
      return all.some((e) => e.type === "chat_delta" && e.message_id === started.assistant.id);
    }, "the first piece");
    assert.equal((await app.call("cancel_generation", { sessionId: chat.id })).ok, true);
    const done = await finished(started.assistant.id);
    assert.equal(done.message.status, "cancelled");
    // The claim ends when the reply has unregistered; cancelling again is harmless meanwhile.
    await waitFor(
      async () => (await app.call("cancel_generation", { sessionId: chat.id })).ok === false,
      "the cancelled reply to end",
    );
    await server.release();
  });
});

describe("a long chat", () => {
  it("pages 450 messages as 200, 200 and 50, and shows the live reply mid-stream", async () => {
    const chat = await newChat();
    await sql(
      `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) ` +
        `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) ` +
        `SELECT printf('m%03d', i), '${chat.id}', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, ` +
        `printf('message %d', i), 'complete', '2025-01-01T00:00:00.000Z' FROM n`,
    );
    const page = async (args) => (await app.call("list_message_page", { sessionId: chat.id, ...args })).ok;
    const newest = await page({});
    assert.deepEqual(newest.actions, []);
    assert.equal(newest.messages.length, 200);
    assert.equal(newest.messages[0].content, "message 250");
    assert.equal(newest.has_older, true);
    const middle = await page({ before: newest.messages[0].id });
    assert.equal(middle.messages.length, 200);
    assert.equal(middle.messages[0].content, "message 50");
    assert.equal(middle.has_older, true);
    const oldest = await page({ before: middle.messages[0].id });
    assert.equal(oldest.messages.length, 50);
    assert.equal(oldest.messages[0].content, "message 0");
    assert.equal(oldest.has_older, false);
    assert.deepEqual(await app.call("list_message_page", { sessionId: chat.id, before: "a", from: "b" }), {
      error: { code: "invalid_input", message: "a page has one starting point" },
    });

    // The server sends a known start of the answer, then holds the rest.
    await server.script([{ content: ["Partial", " rest"], hold_after: 1 }]);
    const started = (await app.call("send_message", { sessionId: chat.id, content: "go on" })).ok;
    const live = await waitFor(async () => {
      const last = (await page({})).messages.at(-1);
      return last.id === started.assistant.id && last.content === "Partial" ? last : null;
    }, "the live text in the page");
    assert.equal(live.status, "streaming");
    assert.deepEqual(live.stage, { stage: "sent" });
    const refreshed = await page({ from: newest.messages[0].id });
    assert.equal(refreshed.messages.length, 202);
    assert.equal(refreshed.messages.at(-1).content, "Partial");

    await server.release();
    await finished(started.assistant.id);
    const after = (await page({})).messages.at(-1);
    assert.equal(after.content, "Partial rest");
    assert.equal(after.status, "complete");
    assert.equal("stage" in after, false);
  });

  it("opens in the window at its last message and scrolls up to its first", async () => {
    const project = join(environment.home, "long-chat");
    mkdirSync(project, { recursive: true });
    const workspace = (await app.call("open_workspace_path", { path: project })).ok;
    const chat = await newChat({ workspaceId: workspace.id });
    await sql(
      `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 449) ` +
        `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) ` +
        `SELECT printf('w%03d', i), '${chat.id}', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, ` +
        `printf('Nachricht %d — 消息', i), 'complete', '2025-01-01T00:00:00.000Z' FROM n`,
    );
    assert.ok((await app.call("rename_session", { sessionId: chat.id, title: "Lange Unterhaltung" })).ok);
    await app.session.execute(
      `window.beforeReload = true; localStorage.setItem("praxle.selectedWorkspace", arguments[0]);
       location.hash = "#/workspace"; location.reload();`,
      workspace.id,
    );
    await waitFor(
      () => app.session.execute("return !window.beforeReload && !!document.querySelector('.chat-session-open')"),
      "the chat page, reloaded",
    );
    await app.session.execute(
      `[...document.querySelectorAll(".chat-session-open")]
         .find((b) => b.textContent.includes("Lange Unterhaltung")).click();`,
    );
    const shown = () =>
      app.session.execute(
        `const log = document.querySelector(".chat-log");
         const groups = [...log.querySelectorAll(".message-group")].map((g) => g.getAttribute("data-message"));
         return { groups, fromEnd: log.scrollHeight - log.scrollTop - log.clientHeight };`,
      );
    const opened = await waitFor(
      async () => {
        const now = await shown();
        return now.groups.at(-1) === "w449" && now.fromEnd < 48 ? now : null;
      },
      "the chat's last message at the end of the log",
      undefined,
      async () => JSON.stringify(await shown()).slice(0, 300),
    );
    assert.ok(opened.groups.length < 200, `the chat opened with its newest messages: ${opened.groups.length}`);

    // Scrolled up as a reader does, the log renders and reads older messages until the first.
    const all = await waitFor(
      async () => {
        const now = await app.session.execute(
          `const log = document.querySelector(".chat-log");
           log.dispatchEvent(new WheelEvent("wheel", { deltaY: -120, bubbles: true }));
           log.scrollTop = 0;
           return [...log.querySelectorAll(".message-group")].map((g) => g.getAttribute("data-message"));`,
        );
        return now[0] === "w000" ? now : null;
      },
      "the first message, scrolled to",
      undefined,
      async () => JSON.stringify((await shown()).groups.slice(0, 3)),
    );
    assert.deepEqual(
      all,
      Array.from({ length: 450 }, (_, i) => `w${String(i).padStart(3, "0")}`),
    );
  });

  it("is deleted with its messages", async () => {
    const chat = await newChat();
    await sql(
      `INSERT INTO chat_messages (id, session_id, role, content, status, created_at) VALUES ` +
        `('gone-1', '${chat.id}', 'user', 'x', 'complete', '2025-01-01T00:00:00.000Z')`,
    );
    assert.equal((await app.call("delete_session", { sessionId: chat.id })).ok, null);
    assert.equal((await app.call("delete_session", { sessionId: chat.id })).ok, null);
    assert.equal(await sql(`SELECT COUNT(*) FROM chat_messages WHERE session_id = '${chat.id}'`), "0");
    const sessions = (await app.call("list_sessions", { workspaceId: null })).ok;
    assert.equal(
      sessions.some((c) => c.id === chat.id),
      false,
    );
  });
});

describe("a long reply in the page", () => {
  // Words numbered so every phrase of them is found in one place only, an emoji now and then.
  const words = (tag, n) => Array.from({ length: n }, (_, i) => (i % 53 === 7 ? "🙂" : `${tag}${i}`)).join(" ");
  const reply =
    `# A long answer\n\n${words("a", 12000)}\n\nA **bold** start, then ${words("b", 6000)} and [a link](https://example.com).\n\n` +
    `- one\n- two with \`code\`\n\n${words("c", 300)}\n\nThe end.`;

  /** The reply rendered at once by the Markdown renderer alone, as HTML. */
  async function plainRender() {
    const ui = createRequire(new URL("../ui/package.json", import.meta.url));
    const { createElement } = ui("react");
    const { renderToStaticMarkup } = ui("react-dom/server");
    const { default: ReactMarkdown } = await import(ui.resolve("react-markdown"));
    const { default: remarkGfm } = await import(ui.resolve("remark-gfm"));
    return renderToStaticMarkup(createElement(ReactMarkdown, { remarkPlugins: [remarkGfm] }, reply));
  }

  it("is found by the page's find, selected and copied whole, and reads as a plain render", async () => {
    const project = join(environment.home, "long-reply");
    mkdirSync(project, { recursive: true });
    const workspace = (await app.call("open_workspace_path", { path: project })).ok;
    const chat = await newChat({ workspaceId: workspace.id });
    await app.session.execute(
      `window.beforeReload = true; localStorage.setItem("praxle.selectedWorkspace", arguments[0]);
       location.hash = "#/workspace"; location.reload();`,
      workspace.id,
    );
    await waitFor(
      () => app.session.execute("return !window.beforeReload && !!document.querySelector('.composer textarea')"),
      "the chat page, reloaded",
    );
    const pieces = [];
    for (let at = 0; at < reply.length; at += 4000) pieces.push(reply.slice(at, at + 4000));
    await server.script([{ content: pieces }]);
    const sent = (await app.call("send_message", { sessionId: chat.id, content: "Write a lot" })).ok;
    const markdown = `[data-message="${sent.assistant.id}"] .status-complete .markdown`;
    await waitFor(
      () => app.session.execute(`return !!document.querySelector(arguments[0])`, markdown),
      "the finished reply in the page",
    );

    // The plain render beside it, in the same column, so both are read by the same engine.
    const page = await app.session.execute(
      `const shown = document.querySelector(arguments[0]);
       // Runs far from the screen are not laid out until they come near it.
       const skipped = [...shown.querySelectorAll(".md-run")].filter((run) => !run.checkVisibility({ contentVisibilityAuto: true })).length;
       const plain = document.createElement("div");
       plain.className = "markdown";
       plain.id = "plain-render";
       plain.innerHTML = arguments[1];
       shown.parentElement.appendChild(plain);
       const selected = (element) => {
         const range = document.createRange();
         range.selectNodeContents(element);
         getSelection().removeAllRanges();
         getSelection().addRange(range);
         return getSelection().toString();
       };
       const plainText = selected(plain);
       plain.remove();
       // Three words either side of every cut between two runs of a paragraph.
       const cuts = [...shown.querySelectorAll("p")].flatMap((p) => {
         const runs = [...p.querySelectorAll(".md-run")].map((run) => run.textContent.trim().split(" "));
         return runs.slice(1).map((run, i) => [...runs[i].slice(-3), ...run.slice(0, 3)].join(" "));
       });
       // Where two runs of a paragraph meet: a space between them is a break inside the paragraph.
       const gaps = [...shown.querySelectorAll("p")].flatMap((p) => {
         const boxes = [...p.querySelectorAll(".md-run")].map((run) => run.getBoundingClientRect());
         return boxes.slice(1).map((box, i) => Math.round(box.top - boxes[i].bottom)).filter((gap) => gap !== 0);
       });
       return { text: shown.textContent, plainText: plain.textContent, selected: selected(shown), plainSelected: plainText,
                cuts, gaps, skipped, skippable: [...shown.children].every((b) => getComputedStyle(b).contentVisibility === "auto") };`,
      markdown,
      await plainRender(),
    );
    assert.equal(page.text, page.plainText, "the reply's text against a plain render's");
    assert.equal(page.selected, page.plainSelected, "the reply selected whole against a plain render selected");
    assert.ok(page.cuts.length > 10, `the long paragraphs in runs: ${page.cuts.length} cuts`);
    assert.deepEqual(page.gaps, [], "the space between a paragraph's runs, in pixels");
    assert.ok(page.skippable, "every block of the reply may be skipped by the window");
    assert.ok(page.skipped > 0, "runs of the reply skipped by the window while far from the screen");

    // Copied with the keyboard, as a person would: the clipboard holds the selection.
    // A person starts a selection where they see the reply start: the selection is made with
    // the reply's first line on screen, once the window lays it out again (a loaded machine may
    // take several frames after it came into view). WebKit leaves out of a copy a selection's
    // first block when the window skips it at that moment; should the log have moved it off the
    // screen meanwhile, the person scrolls back and copies again, and what the copy holds is
    // said if it never matches.
    const expected = page.selected.replace(/\n$/, "");
    let copied = "";
    const where = () =>
      app.session.execute(
        `const shown = document.querySelector(arguments[0]);
         return JSON.stringify({ top: Math.round(shown.getBoundingClientRect().top),
                                 firstLaidOut: shown.firstElementChild.checkVisibility({ contentVisibilityAuto: true }) });`,
        markdown,
      );
    await waitFor(
      async () => {
        await app.session.executeAsync(
          `const done = arguments[arguments.length - 1];
           const shown = document.querySelector(arguments[0]);
           shown.scrollIntoView({ block: "start" });
           const select = () => {
             if (!shown.firstElementChild.checkVisibility({ contentVisibilityAuto: true })) {
               requestAnimationFrame(select);
               return;
             }
             const range = document.createRange();
             range.selectNodeContents(shown);
             getSelection().removeAllRanges();
             getSelection().addRange(range);
             done(true);
           };
           requestAnimationFrame(() => requestAnimationFrame(select));`,
          markdown,
        );
        await app.session.chord(KEYS.control, "c");
        copied = await waitFor(async () => {
          const { stdout } = await run("xclip", ["-o", "-selection", "clipboard"], { env: environment.env });
          return stdout.length > 1000 ? stdout : null;
        }, "the copied reply on the clipboard");
        // The clipboard's text has no line break at its end.
        return copied === expected;
      },
      "the whole reply copied",
      undefined,
      async () => `a copy starting ${JSON.stringify(copied.slice(0, 40))}, the reply at ${await where()}`,
    );

    // The page's own find, from the top: phrases across every cut between runs, the first and
    // last words, each found inside the reply.
    const phrases = ["A long answer", "a0 a1 a2", "The end.", ...page.cuts];
    const missed = await app.session.execute(
      `const shown = document.querySelector(arguments[0]);
       return arguments[1].filter((phrase) => {
         getSelection().removeAllRanges();
         const found = window.find(phrase, true, false, true);
         return !found || !shown.contains(getSelection().anchorNode) || getSelection().toString() !== phrase;
       });`,
      markdown,
      phrases,
    );
    assert.deepEqual(missed, [], "phrases the page's find did not find in the reply");

    // Opened again, the finished reply shows from its end; scrolled up to, it is rendered whole
    // and reads, selected too, as the plain render.
    await app.session.execute(`window.beforeReload = true; location.reload();`);
    const reopened = () =>
      app.session.execute(
        `const shown = document.querySelector(arguments[0]);
         if (window.beforeReload || !shown) return null;
         const range = document.createRange();
         range.selectNodeContents(shown);
         getSelection().removeAllRanges();
         getSelection().addRange(range);
         return { text: shown.textContent, selected: getSelection().toString(),
                  written: shown.querySelectorAll(".md-live").length };`,
        markdown,
      );
    const whole = await waitFor(
      async () => {
        await app.session.execute(
          `const log = document.querySelector(".chat-log");
           if (!log) return;
           log.dispatchEvent(new WheelEvent("wheel", { deltaY: -120, bubbles: true }));
           log.scrollTop = 0;`,
        );
        const now = await reopened();
        return now && now.written === 0 && now.text === page.plainText ? now : null;
      },
      "the reopened reply rendered whole",
      undefined,
      async () => JSON.stringify(await reopened())?.slice(0, 300),
    );
    assert.equal(whole.selected, page.plainSelected, "the reopened reply selected whole against a plain render");
  });
});
