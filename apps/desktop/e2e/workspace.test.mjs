// The workspace page in the real window against two fake model servers on loopback: opening a
// folder, the explorer, a streamed reply with its stage, reasoning and Markdown, queueing,
// stopping and reloading during a reply, the busy refusal, approving a file change, and editing
// with a reviewed save that keeps line endings and never overwrites a change on disk. Every page
// load is checked for policy violations and foreign origins. Screenshots go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe } from "node:test";
import { screenshot as saveScreenshot } from "./artefacts.mjs";
import { startModelServer } from "./model_server.mjs";
import { launchApp, setField as setFieldOf, settled, startEnvironment, storySteps, waitFor } from "./harness.mjs";
import { KEYS } from "./webdriver.mjs";

const MIXED = "first line\r\nsecond line\nthird line\r\nlast line";
const APP_RS =
  Array.from({ length: 60 }, (_, i) => (i === 41 ? "fn needle() {}" : `// line ${i + 1}`)).join("\n") + "\n";

let environment;
let serverA;
let serverB;
let app;
let project;
let providerB;

const js = (script, ...args) => app.session.execute(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null", css);
const present = (css) => js("return !!document.querySelector(arguments[0])", css);
const texts = (css) => js("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css);
const disk = (path) => readFileSync(join(project, path), "utf8");

/** Finds an element by CSS and visible text (exact, or a RegExp source with `match`). */
async function element(css, label, { match = false, scope = "body" } = {}) {
  return waitFor(
    () =>
      js(
        `const scope = document.querySelector(arguments[3]) ?? document;
         const wanted = arguments[1];
         const found = [...scope.querySelectorAll(arguments[0])].find((e) => {
           if (e.disabled || !e.getClientRects().length) return false;
           const t = e.textContent.trim();
           return arguments[2] ? new RegExp(wanted).test(t) : t === wanted;
         });
         return found ?? null;`,
        css,
        label,
        match,
        scope,
      ),
    `${css} "${label}"`,
  );
}

async function click(css, label, options) {
  const found = await element(css, label, options);
  await app.session.click(Object.values(found)[0]);
}

const button = (label, scope) => click("button", label, { scope });

const setField = (css, value) => setFieldOf(app.session, css, value);

async function send(message) {
  await waitFor(() => present("textarea[aria-label=Message]"), "the composer");
  await setField("textarea[aria-label=Message]", message);
  await button("Send", ".composer");
}

/** Watches `css` for `ms` and fails as soon as it shows up. */
async function staysAbsent(css, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    assert.equal(await present(css), false, `${css} showed up`);
    await js("return new Promise((r) => setTimeout(() => r(true), 100))");
  }
}

/** The visible text of the last assistant message. */
const lastReply = () =>
  text(".chat-message.role-assistant:last-of-type .markdown, .message-group:last-child .chat-message.role-assistant");

const screenshot = (name) => saveScreenshot(app, name);

async function setTheme(theme) {
  await app.call("update_settings", { patch: { theme } });
  await waitFor(async () => (await js("return document.documentElement.dataset.theme")) === theme, `theme ${theme}`);
  await settled(app.session);
}

/** No policy violation since the page loaded, and no resource from another origin. */
async function pageIsClean(when) {
  const { violations, origins, own } = await js(
    `const hooks = window.__praxleE2E;
     return { violations: hooks.violations, origins: hooks.resourceOrigins(), own: location.origin };`,
  );
  assert.deepEqual(violations, [], `policy violations ${when}`);
  assert.deepEqual(
    origins.filter((o) => o !== own),
    [],
    `other origins ${when}`,
  );
}

async function reload() {
  await pageIsClean("before the reload");
  // Marks the old page so the wait cannot pass on it before the reload takes effect.
  await js("window.beforeReload = true; location.reload(); return true;");
  await waitFor(() => js("return !window.beforeReload"), "the reloaded page");
  await landed();
}

/** Types at the end of line `line` of the active file tab's editor. */
async function typeInEditor(line, keys) {
  const target = await waitFor(
    () =>
      js(
        `const lines = [...document.querySelectorAll(".ide-panel:not(.hidden) .view-lines .view-line")];
         lines.sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
         return lines[arguments[0] - 1] ?? null;`,
        line,
      ),
    `line ${line} of the editor`,
  );
  await app.session.click(Object.values(target)[0]);
  await app.session.pressKeys(`${KEYS.end}${keys}`);
}

async function pressSave() {
  await app.session.chord(KEYS.control, "s");
}

/** The lines the active editor shows (Monaco writes blanks as no-break spaces). */
const editorText = async () => ((await text(".ide-panel:not(.hidden) .view-lines")) ?? "").replace(/\u00a0/g, " ");

const activeLine = () => text(".ide-panel:not(.hidden) .active-line-number");

before(async () => {
  environment = await startEnvironment();
  [serverA, serverB] = await Promise.all([startModelServer(), startModelServer()]);
  project = join(environment.home, "shop");
  mkdirSync(join(project, "src", "deep"), { recursive: true });
  writeFileSync(join(project, "src", "deep", "mixed.txt"), MIXED);
  writeFileSync(join(project, "src", "app.rs"), APP_RS);
  writeFileSync(join(project, "src", "notes.txt"), "original\n");
  writeFileSync(join(project, "data.json"), '{ "a": 1,, }\n');
  writeFileSync(join(project, "bad.ts"), 'const count: number = "three";\n');
  writeFileSync(join(project, ".env"), "API_KEY=secret\n");
  app = await launchApp(environment);
  for (const [name, server] of [
    ["Fake", serverA],
    ["Fake B", serverB],
  ]) {
    const made = await app.call("create_provider", {
      input: { name, kind: "open_ai_compatible", base_url: server.base, api_key: null, allow_public: false },
    });
    assert.ok(made.ok, JSON.stringify(made.error));
    if (name === "Fake B") providerB = made.ok.id;
  }
});

after(async () => {
  await app?.quit();
  await Promise.all([serverA?.stop(), serverB?.stop()]);
  await environment?.stop();
});

/** The shell with the start-up screen gone. */
const landed = () =>
  waitFor(
    () =>
      js(
        "return !!(window.__praxleE2E && document.querySelector('.shell') && !document.querySelector('.startup-screen'))",
      ),
    "the shell",
  );

// After the first failure the rest of the steps are skipped, and the window is kept as a picture.
const step = storySteps(() => screenshot("workspace-failed.png"));

describe("the workspace page", () => {
  step("opens a picked folder; .env gets its note and never opens", async () => {
    await landed();
    await app.call("e2e_script_pick", { path: project });
    await button("Open folder…");
    await waitFor(async () => (await js("return location.hash")) === "#/workspace", "the workspace route");
    assert.equal(await text(".workspace-tab.selected .workspace-tab-name"), basename(project));
    await click(".tree-row", ".env");
    assert.equal(
      await text(".explorer-note"),
      ".env may contain secrets, so Praxle doesn't open it. Use your own editor for it.",
    );
    assert.equal(await present(".file-tab"), false);
  });

  step(
    "lists the servers' models and sends with the server picked under Model server, also after a reload",
    async () => {
      await waitFor(
        async () =>
          (
            await js("return [...document.querySelectorAll('select[aria-label=Model] option')].map((o) => o.value)")
          )?.includes("fake-model"),
        "fake-model in the picker",
      );
      await setField("select[aria-label='Model server']", providerB);
      await waitFor(
        async () => (await js("return document.querySelector('select[aria-label=Model]').value")) === "fake-model",
        "fake-model picked on Fake B",
      );
      await serverB.script([{ content: ["Short answer."] }]);
      await send("Which server?");
      await waitFor(async () => (await lastReply())?.includes("Short answer."), "the reply");
      assert.equal((await serverA.requests()).length, 0);
      assert.equal((await serverB.requests()).length, 1);
      await reload();
      await waitFor(
        async () =>
          (await js("return document.querySelector('select[aria-label=\"Model server\"]')?.value")) === providerB,
        "Fake B after the reload",
      );
    },
  );

  step(
    "streams a reply: its stage, reasoning, Markdown and cursor; a message typed meanwhile is queued and answered",
    async () => {
      const markdown = [
        "Here is code:\n\n```js\nconst a = 1;\n```\n\n",
        "| name | size |\n| --- | --- |\n| a | 1 |\n\n",
        "See [src/app.rs:42](src/app.rs:42) for it.",
      ];
      await serverB.script([
        { progress: [[50, 200, 20]], reasoning: ["Let me think."], content: markdown, hold: 1 },
        { content: ["Got your second message."] },
      ]);
      await button("New chat");
      await send("Explain the code");
      await waitFor(
        async () => (await text(".chat-stage"))?.startsWith("Reading 25% (10% from cache)"),
        "the stage line",
      );
      assert.ok(await present(".chat-cursor[aria-label=Writing]"));
      await send("And a second thing");
      await waitFor(
        async () => (await texts(".chat-note")).includes("Queued. The model reads this at its next step."),
        "the queued note",
      );
      await screenshot("workspace-chat-streaming.png");
      await serverB.release();
      await waitFor(
        async () => (await texts(".chat-message .markdown")).some((t) => t.includes("Got your second message.")),
        "the answer to the queued message",
      );
      await waitFor(async () => !(await present(".chat-cursor")), "the cursor to go");
      assert.equal(await text(".chat-reasoning summary"), "Thinking");
      assert.equal(await text(".chat-reasoning-text"), "Let me think.");
      assert.equal(await text(".md-code pre"), "const a = 1;\n");
      assert.ok(await present(".md-code .copy-button"));
      assert.deepEqual(await texts(".md-table th"), ["name", "size"]);
      await click(".markdown a", "src/app.rs:42");
      await waitFor(
        async () => (await activeLine()) === "42",
        "app.rs at line 42",
        undefined,
        async () => `line ${await activeLine()}`,
      );
      await pageIsClean("after the reply");
      await button("Chat", ".ide-tabs");
    },
  );

  step("starts every line of a Python block at the same left edge, in light and dark", async () => {
    await serverB.script([{ content: ["A function:\n\n```python\ndef area(r):\n    return 3.14 * r * r\n```\n"] }]);
    await button("New chat");
    await send("Show me Python");
    await waitFor(async () => (await text(".md-code pre"))?.includes("return 3.14"), "the Python block");
    await waitFor(async () => !(await present(".chat-cursor")), "the reply to end");
    // Where the first character of each line is drawn.
    const starts = () =>
      js(`const code = document.querySelector(".md-code pre code") ?? document.querySelector(".md-code pre");
          const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
          const lefts = [];
          let atLineStart = true;
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (let i = 0; i < node.data.length; i++) {
              if (atLineStart && node.data[i] !== "\\n") {
                const range = document.createRange();
                range.setStart(node, i);
                range.setEnd(node, i + 1);
                lefts.push(range.getBoundingClientRect().left);
              }
              atLineStart = node.data[i] === "\\n";
            }
          }
          return lefts;`);
    for (const theme of ["light", "dark"]) {
      await setTheme(theme);
      const lefts = await starts();
      assert.equal(lefts.length, 2);
      assert.ok(Math.abs(lefts[0] - lefts[1]) < 0.5, `${theme}: the lines start at ${lefts.join(" and ")}`);
      await screenshot(`workspace-python-block-${theme}.png`);
    }
    await button("Chat", ".ide-tabs");
  });

  step(
    "holds 5 MB pasted into the composer or set as its value outside the text area, and sends all of it",
    async () => {
      await button("New chat");
      await waitFor(() => present("textarea[aria-label=Message]"), "the composer");
      // The longest frame while the text goes in, by paste or by setting the value, and after.
      const longestFrame = (how) =>
        app.session.executeAsync(
          `const line = "total = total + compute(value, 1234567890)  # a line of pasted code\\n";
         const big = line.repeat(Math.ceil((5 * 1048576) / line.length));
         const field = document.querySelector("textarea[aria-label=Message]");
         // What the clipboard hands over is ready before the measuring starts.
         const data = new DataTransfer();
         data.setData("text/plain", big);
         const gaps = [];
         let last = performance.now();
         let on = true;
         const tick = (t) => { gaps.push(t - last); last = t; if (on) requestAnimationFrame(tick); };
         requestAnimationFrame(tick);
         await new Promise((r) => setTimeout(r, 300));
         if (arguments[0] === "paste") {
           field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
         } else {
           Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, big);
           field.dispatchEvent(new Event("input", { bubbles: true }));
         }
         await new Promise((r) => setTimeout(r, 1500));
         on = false;
         const area = document.querySelector("textarea[aria-label=Message]");
         return { longest: Math.max(...gaps.slice(1)), length: big.length, held: area ? area.value.length : 0 };`,
          how,
        );
      for (const how of ["paste", "value"]) {
        const { longest, length, held } = await longestFrame(how);
        // The frame time is a figure, not a test (it depends on the machine's load): what keeps the
        // page responsive is that no text area is left holding the megabytes for WebKit to lay out.
        console.log(`5 MB by ${how}: the longest frame took ${Math.round(longest)} ms`);
        assert.ok(held < 50000, `5 MB by ${how}: a text area holds ${held} units`);
        const hint = await waitFor(() => text(".composer-long .hint"), "the long message");
        assert.match(hint, /^This message is too long to edit here: 5\.0 MB in 7[0-9,]+ lines\./);
        if (how === "paste") {
          await button("Clear message");
          await waitFor(() => present("textarea[aria-label=Message]"), "the text area again");
        } else {
          await serverB.script([{ content: ["Read it all."] }]);
          const seen = (await js("return window.__praxleE2E.events.length")) ?? 0;
          // The longest frame from the click on Send until the reply is in, again as a figure.
          await js(`const frames = (window.sendFrames = { longest: 0, on: true });
                    let last = performance.now();
                    const tick = (t) => {
                      frames.longest = Math.max(frames.longest, t - last);
                      last = t;
                      if (frames.on) requestAnimationFrame(tick);
                    };
                    requestAnimationFrame(tick);
                    return true;`);
          await button("Send", ".composer");
          const sent = await waitFor(
            () =>
              js(
                `return window.__praxleE2E.events.slice(arguments[0]).find((e) => e.type === "chat_message_started" && e.message.role === "user")?.message.content.length ?? null`,
                seen,
              ),
            "the sent message",
          );
          // All of it, less the final line break that sending trims.
          assert.equal(sent, length - 1);
          await waitFor(async () => (await lastReply())?.includes("Read it all."), "the reply");
          const sendFrame = await js("window.sendFrames.on = false; return window.sendFrames.longest");
          console.log(`5 MB sent: the longest frame after Send took ${Math.round(sendFrame)} ms`);
        }
      }
    },
  );

  step("stops a held reply; a reload during a held reply shows the live text and then the rest once", async () => {
    await serverB.script([{ content: ["Partial", " more"], hold_after: 1 }]);
    await button("New chat");
    await send("Stop me");
    await waitFor(async () => (await lastReply())?.includes("Partial"), "the partial text");
    await button("Stop", ".composer");
    await waitFor(async () => (await texts(".chat-note")).includes("Stopped."), "Stopped.");
    await serverB.release();

    await serverB.script([{ content: ["Live ", "text to the end."], hold_after: 1 }]);
    await button("New chat");
    await send("Reload me");
    await waitFor(async () => (await lastReply())?.includes("Live"), "the live text");
    await reload();
    await waitFor(async () => (await lastReply())?.trim() === "Live", "the live text after the reload");
    await serverB.release();
    await waitFor(async () => (await lastReply())?.trim() === "Live text to the end.", "the whole text once");
  });

  step("gives a second chat sending meanwhile the busy text and its draft back", async () => {
    await serverB.script([{ content: ["Holding", " on"], hold_after: 1 }]);
    await button("New chat");
    await send("Take your time");
    await waitFor(async () => (await lastReply())?.includes("Holding"), "the first reply");
    await button("New chat");
    await send("Me too");
    await waitFor(
      () => present(".chat-error"),
      "the busy error",
      undefined,
      () =>
        js(`const log = document.querySelector("[role=log]");
            return JSON.stringify({
              log: log ? log.innerText.slice(-400) : null,
              composer: document.querySelector("textarea[aria-label=Message]")?.value,
              alerts: [...document.querySelectorAll("[role=alert]")].map((a) => a.textContent),
            });`),
    );
    assert.equal(
      await text(".chat-error"),
      "another chat or task is changing this workspace; wait for it, or switch this chat to Plan",
    );
    assert.equal(await js("return document.querySelector('textarea[aria-label=Message]').value"), "Me too");
    await serverB.release();
    await setField("textarea[aria-label=Message]", "");
  });

  step("applies an approved write_file change; the clean open tab reloads silently and the reply goes on", async () => {
    await click(".tree-row", "src");
    await click(".tree-row", "notes.txt");
    await waitFor(async () => (await editorText()).includes("original"), "notes.txt in the editor");
    await button("Chat", ".ide-tabs");
    await button("New chat");
    await button("Commands on", ".composer-controls");
    await waitFor(async () => (await text(".commands-toggle")).trim() === "Commands off", "commands off");
    assert.equal(await text(".mode-button"), "Manual");
    // A finished reply first, so the pictures show one beside the approval card.
    await serverB.script([
      {
        content: [
          "The notes hold **one line**. To change them I would:\n\n",
          "1. replace `original` with the new text;\n2. keep the file's line ending.\n\n",
          "```text\noriginal\n```\n",
        ],
      },
    ]);
    await send("What is in the notes?");
    await waitFor(async () => (await lastReply())?.includes("keep the file's line ending"), "the first reply");
    await waitFor(async () => !(await present(".chat-cursor")), "the first reply to end");
    await serverB.script([
      {
        tool_calls: [
          {
            id: "call-1",
            name: "write_file",
            arguments: ['{"path": "src/notes.txt", ', '"content": "changed by the model\\n"}'],
          },
        ],
      },
      { content: ["All done."] },
    ]);
    await send("Change the notes");
    await waitFor(async () => (await text(".action-status")) === "Waiting for you", "the waiting card");
    assert.equal(await text(".action-card .action-summary"), "Replace src/notes.txt");
    assert.equal((await text(".action-card .action-file-head")).replace(/\s+/g, " ").trim(), "src/notes.txt +1 −1");
    assert.match(await text(".action-card .diff-view"), /-original[\s\S]*\+changed by the model/);
    assert.equal(disk("src/notes.txt"), "original\n");
    await setTheme("light");
    await screenshot("workspace-approval-light.png");
    await setTheme("dark");
    await screenshot("workspace-approval-dark.png");
    await button("Apply change", ".action-card");
    await waitFor(async () => (await text(".action-status")) === "Applied · you approved", "Applied · you approved");
    await waitFor(
      async () => (await texts(".chat-message .markdown")).some((t) => t.includes("All done.")),
      "the rest of the reply",
    );
    assert.equal(disk("src/notes.txt"), "changed by the model\n");
    await button("notes.txt", ".ide-tabs");
    await waitFor(async () => (await editorText()).includes("changed by the model"), "the tab reloaded");
    assert.equal(await present(".ide-panel:not(.hidden) .disk-alert"), false);
    assert.equal(await present(".unsaved-mark"), false);
  });

  step("saves an edit of a mixed-ending file after its review, changing only that line", async () => {
    await click(".tree-row", "deep");
    await click(".tree-row", "mixed.txt");
    await waitFor(async () => (await editorText()).includes("second line"), "mixed.txt in the editor");
    await typeInEditor(2, "!");
    await waitFor(() => present(".file-tab .unsaved-mark"), "the unsaved mark");
    await pressSave();
    await waitFor(async () => (await text(".save-review h2")) === "Review changes to src/deep/mixed.txt", "the review");
    await waitFor(
      async () =>
        ((await text(".save-review .editor.modified .view-lines")) ?? "")
          .replace(/\u00a0/g, " ")
          .includes("second line!"),
      "the saved side of the diff",
    );
    await waitFor(() => present(".save-review .line-insert, .save-review .char-insert"), "the diff's marks");
    await screenshot("workspace-review-dark.png");
    await setTheme("light");
    await screenshot("workspace-review-light.png");
    await button("Apply changes", ".save-review");
    await waitFor(async () => !(await present(".save-review")), "the review to close");
    assert.equal(disk("src/deep/mixed.txt"), "first line\r\nsecond line!\nthird line\r\nlast line");
    await waitFor(async () => !(await present(".file-tab .unsaved-mark")), "a clean tab");
    // The save's own change on disk is no change to warn about.
    await waitFor(
      () =>
        js(
          "return window.__praxleE2E.events.some((e) => e.type === 'files_changed' && e.paths.includes('src/deep/mixed.txt'))",
        ),
      "the save's files_changed",
    );
    await staysAbsent(".ide-panel:not(.hidden) .disk-alert", 3000);
  });

  step("asks before overwriting a change on disk, and refuses a change made during the review", async () => {
    await typeInEditor(1, "?");
    writeFileSync(join(project, "src/deep/mixed.txt"), "changed elsewhere\n");
    await pressSave();
    await waitFor(
      async () => (await text(".save-review h2")) === "Overwrite src/deep/mixed.txt?",
      "the overwrite question",
    );
    writeFileSync(join(project, "src/deep/mixed.txt"), "changed again\n");
    await button("Overwrite the disk version", ".save-review");
    await waitFor(
      async () =>
        (await text(".disk-alert span")) ===
        "This file changed on disk after you opened it, so your save was not applied.",
      "the refused bar",
    );
    assert.equal(disk("src/deep/mixed.txt"), "changed again\n");
  });

  step("opens a search match at its line, and shows the JSON and TS workers' markers", async () => {
    await setField("input[aria-label='Search files']", "needle");
    await click(".search-match", "src/app.rs:42", { match: true });
    await waitFor(async () => (await activeLine()) === "42", "app.rs at line 42");
    await setField("input[aria-label='Search files']", "");
    await click(".tree-row", "data.json");
    await waitFor(() => present(".ide-panel:not(.hidden) .squiggly-error"), "the JSON worker's marker");
    await click(".tree-row", "bad.ts");
    await waitFor(() => present(".ide-panel:not(.hidden) .squiggly-error"), "the TS worker's marker", 60000);
    await screenshot("workspace-editor-light.png");
    await setTheme("dark");
    await screenshot("workspace-editor-dark.png");
    await pageIsClean("at the end");
  });
});
