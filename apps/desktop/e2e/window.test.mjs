// The real window under Xvfb and a private session bus: bridge, events, policy, page scripts,
// the URI scheme's capabilities and single-instance activation.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { isRunning, launchApp, runProcess, startEnvironment, waitFor } from "./harness.mjs";

const run = promisify(execFile);
let environment;

before(async () => {
  environment = await startEnvironment();
});
after(async () => {
  await environment?.stop();
});

async function log(app) {
  return (await app.call("e2e_log")).ok;
}

describe("a running window", () => {
  let app;
  before(async () => {
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
  });

  it("shows the start page of our origin in window main", async () => {
    assert.equal(await app.session.url(), "praxle://app/");
    assert.equal(await app.session.title(), "Praxle");
    await waitFor(
      () => app.session.execute("return document.getElementById('root').childElementCount > 0"),
      "the front end to render",
    );
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Praxle$", "getwindowgeometry"], {
      env: environment.env,
    });
    assert.match(stdout, /Geometry: 1280x820/);
  });

  it("carries commands through the bridge and answers each call", async () => {
    const value = { text: 'quotes " and </script> stay data', list: [1, 2.5, null] };
    assert.deepEqual(await app.call("e2e_echo", { value }), { ok: value });
    assert.deepEqual(await app.call("e2e_echo_async", { value }), { ok: value });
    const failure = { code: "conflict", message: "a check already runs" };
    assert.deepEqual(await app.call("e2e_fail", { error: failure }), { error: failure });
    const many = await app.session.executeAsync(`
      const calls = [];
      for (let i = 0; i < 50; i++) calls.push(window.__PRAXLE__.invoke("e2e_echo_async", { value: i }));
      return Promise.all(calls);`);
    assert.deepEqual(
      many,
      Array.from({ length: 50 }, (_, i) => i),
    );
  });

  it("runs calls from other threads through the page's own path", async () => {
    assert.deepEqual(await app.call("e2e_invoke_as_page", { command: "e2e_echo", args: { value: 7 } }), {
      ok: { ok: 7 },
    });
    assert.deepEqual(await app.call("e2e_invoke_as_page", { command: "nope" }), {
      ok: { error: "Command nope not found" },
    });
  });

  it("refuses unknown commands, calls without the key and unlisted plugin commands", async () => {
    assert.deepEqual(await app.call("nope"), { error: "Command nope not found" });
    assert.deepEqual(await app.call("E2e_echo"), { error: "Command E2e_echo not found" });
    const keyless = await app.session.executeAsync(`
      const channel = window.webkit.messageHandlers.praxle;
      const answers = [];
      for (const message of [["0000", "e2e_echo", "{}"], ["e2e_echo", "{}"], "e2e_echo"]) {
        answers.push(JSON.parse(await channel.postMessage(message)));
      }
      return answers;`);
    assert.deepEqual(keyless, [
      { error: "this page may not call Praxle's commands" },
      { error: "a bridge call is [key, command, arguments]" },
      { error: "a bridge call is [key, command, arguments]" },
    ]);
    assert.deepEqual(await app.call("plugin:window|set_title", { value: "x" }), {
      error: "plugin:window|set_title is not allowed in this window",
    });
    assert.deepEqual(await app.call("plugin:window|title"), {
      error: "plugin:window|title is not provided by Praxle's window",
    });
  });

  it("delivers back-end events to subscribeEvents in the order emitted", async () => {
    const payloads = Array.from({ length: 30 }, (_, i) => ({
      version: 1,
      event: { type: "files_changed", workspace_id: "w", paths: [`f${i}`, "'); alert(1); ('"] },
    }));
    for (const payload of payloads) await app.call("e2e_emit", { payload });
    const unsupported = { version: 2, event: { type: "files_changed" } };
    await app.call("e2e_emit", { payload: unsupported });
    const events = await waitFor(async () => {
      const seen = await app.session.execute("return window.__praxleE2E.events");
      return seen.length >= payloads.length ? seen : null;
    }, "the emitted events");
    assert.deepEqual(
      events,
      payloads.map((payload) => payload.event),
    );
  });

  it("runs the hashed bundle but no inline script added at run time", async () => {
    const result = await app.session.executeAsync(`
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.head.appendChild(script);
      const style = document.createElement("style");
      style.textContent = "#probe-style { width: 123px; }";
      document.head.appendChild(style);
      const probe = document.createElement("div");
      probe.id = "probe-style";
      document.body.appendChild(probe);
      await new Promise((resolve) => setTimeout(resolve, 100));
      return { inline: window.__inlineRan === true, bundle: !!window.__praxleE2E,
               styled: probe.getBoundingClientRect().width, violations };`);
    assert.deepEqual(result, { inline: false, bundle: true, styled: 123, violations: ["script-src-elem"] });
  });

  it("starts a worker from a same-origin script file", async () => {
    const answer = await app.session.executeAsync("return window.__praxleE2E.startWorker('ping');");
    assert.equal(answer, "worker got ping");
  });

  it("writes the clipboard from a click", async () => {
    await app.session.execute(`
      const button = document.createElement("button");
      button.id = "copy-probe";
      button.textContent = "Copy";
      button.style = "position: fixed; left: 10px; top: 10px; width: 80px; height: 30px; z-index: 2147483647;";
      button.onclick = () => {
        navigator.clipboard.writeText("copied by praxle").then(
          () => (window.__copied = "yes"), (e) => (window.__copied = String(e)));
      };
      document.body.appendChild(button);`);
    await app.session.click(await app.session.find("#copy-probe"));
    assert.equal(await waitFor(() => app.session.execute("return window.__copied"), "the copy"), "yes");
    const { stdout } = await run("xclip", ["-o", "-selection", "clipboard"], { env: environment.env });
    assert.equal(stdout, "copied by praxle");
  });

  it("keeps the view on our origin and sends web links to the opener", async () => {
    await app.session.execute(`
      const links = [["blank", "https://example.com/blank", "_blank"],
                     ["plain", "https://example.com/plain", ""],
                     ["mail", "mailto:someone@example.com", "_blank"],
                     ["mailplain", "mailto:other@example.com", ""]];
      links.forEach(([id, href, target], i) => {
        const a = document.createElement("a");
        a.id = id; a.href = href; a.textContent = id;
        if (target) a.target = target;
        a.style = "position: fixed; z-index: 2147483647; left: 120px; top: " + (10 + 30 * i) + "px;";
        document.body.appendChild(a);
      });`);
    for (const id of ["blank", "plain", "mail", "mailplain"]) {
      await app.session.click(await app.session.find(`#${id}`));
    }
    const opened = await waitFor(async () => {
      const entries = (await log(app)).filter((entry) => entry.startsWith("open "));
      return entries.length >= 2 ? entries : null;
    }, "the opened links");
    assert.deepEqual(opened, ["open https://example.com/blank", "open https://example.com/plain"]);
    assert.equal(await app.session.url(), "praxle://app/");
    assert.deepEqual(await app.call("plugin:opener|open_url", { url: "mailto:someone@example.com" }), {
      error: "the opener may only open http and https addresses, not mailto:someone@example.com",
    });
  });

  it("keeps a localStorage value for the next start", async () => {
    await app.session.execute("localStorage.setItem('praxle.e2e', 'kept');");
  });

  it("turns alert into a dialog that does not wait and confirm into a promise", async () => {
    const result = await app.session.execute(`
      const started = performance.now();
      const alerted = window.alert("hello from the page");
      const confirmed = window.confirm("sure?");
      return { alerted: alerted === undefined, promise: confirmed instanceof Promise,
               quick: performance.now() - started < 1000 };`);
    assert.deepEqual(result, { alerted: true, promise: true, quick: true });
    await waitFor(async () => (await log(app)).includes("dialog sure?"), "the dialogs");
    assert.ok((await log(app)).includes("dialog hello from the page"));
  });
});

describe("the next start", () => {
  let app;
  before(async () => {
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
  });

  it("still has the localStorage value", async () => {
    assert.equal(await app.session.execute("return localStorage.getItem('praxle.e2e')"), "kept");
  });

  it("hands a second start over, which exits 0 and brings the window forward", async () => {
    // Start-up has registered its state by the time the page runs, so activation acts at once.
    const windowRequests = (entries) => entries.filter((entry) => ["unminimize", "show", "present"].includes(entry));
    for (const args of [[], ["/some/folder"]]) {
      const second = await runProcess(args, environment.env);
      assert.equal(second.code, 0, second.stderr);
    }
    const requests = await waitFor(async () => {
      const seen = windowRequests(await log(app));
      return seen.length >= 6 ? seen : null;
    }, "the window requests");
    assert.deepEqual(requests, ["unminimize", "show", "present", "unminimize", "show", "present"]);
    assert.equal(await app.session.url(), "praxle://app/");
  });

  it("asks the page before closing and closes when the page says so", async () => {
    // Unsaved work keeps the front end's own guard asking instead of closing the window itself.
    await app.session.execute("window.__praxleE2E.reportUnsavedFiles('e2e', 1)");
    await app.session.executeAsync(`
      window.__closeRequests = 0;
      await window.__PRAXLE__.listen("praxle://close-requested", () => window.__closeRequests++);`);
    await app.call("e2e_request_close");
    await waitFor(() => app.session.execute("return window.__closeRequests === 1"), "the close request");
    const pid = app.pid;
    // Destroyed after the script has answered, so the driver does not lose the page mid-answer.
    await app.session.execute(
      "setTimeout(() => window.__PRAXLE__.invoke('plugin:window|destroy', {}), 50); return true;",
    );
    await waitFor(() => !isRunning(pid), "the app to end");
  });
});

describe("without a display", () => {
  it("stops with the fatal error", async () => {
    const result = await runProcess([], { ...environment.env, DISPLAY: "" });
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, /error while running Praxle: /);
  });
});
