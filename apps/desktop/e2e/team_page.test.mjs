// The Team page in the real window: a leader and two workers chosen on the page, one of them
// tool-tested once the page showed it untested, the other nicknamed and restricted to summaries;
// the direct-edit switch on both, and the reset of a halved share seeded before the page loads.
// Then a leader chat hands the nicknamed worker a summary whose answer the fake model server holds:
// the worker's card tells the job with its clock and the stem to the leader is lit until it ends.
// The page is worked as a person would, by clicks and keys: a value written into a field by a
// script can be put back by a render of the page that lands before the field's own event.
// Screenshots in light and dark go to $PRAXLE_ARTEFACTS.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { screenshot } from "./artefacts.mjs";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";
import { KEYS } from "./webdriver.mjs";

const call = (id, name, args) => ({ id, name, arguments: [JSON.stringify(args)] });

/** Every worker's thinking probe gets a plain answer; w1 calls the tool test's weather tool as asked. */
const BASE_ENTRIES = [
  { contains: "What is 17", content: ["391"] },
  {
    model: "w1",
    tool_name: "get_weather",
    tool_calls: [call("t1", "get_weather", { city: "Oslo" })],
    calls_until_results: 1,
    content: ["It is sunny in Oslo."],
  },
];

const run = promisify(execFile);

describe("the Team page", () => {
  let environment;
  let server;
  let app;
  let provider;
  const sql = async (text) => {
    const database = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "praxle.sqlite");
    return (await run("sqlite3", ["-cmd", ".timeout 5000", database, text])).stdout.trim();
  };
  const ok = async (command, args) => {
    const answer = await app.call(command, args);
    assert.equal(answer.error, undefined, `${command}: ${JSON.stringify(answer.error)}`);
    return answer.ok;
  };
  const card = (model) => `.team-node[data-model="${provider.id}/${model}"]`;
  const inCard = (model, script) =>
    app.session.execute(
      `const card = document.querySelector(arguments[0]); if (!card) return null; ${script}`,
      card(model),
    );
  const toggle = (model) => tick(model, "Can change files directly");
  const setTheme = async (theme) => {
    await ok("update_settings", { patch: { theme } });
    await waitFor(
      async () => (await app.session.execute("return document.documentElement.dataset.theme")) === theme,
      `the ${theme} theme`,
    );
  };

  before(async () => {
    environment = await startEnvironment();
    server = await startModelServer(["--model", "lead-14b", "--model", "w1", "--model", "w2"]);
    await server.entries(BASE_ENTRIES);
    app = await launchApp(environment);
  });
  after(async () => {
    await app?.quit();
    await server?.stop();
    await environment?.stop();
  });

  /** Clicks the first button inside `root` whose text is `text`. */
  const clickButton = (root, text) =>
    app.session.execute(
      `const b = [...document.querySelectorAll(arguments[0] + " button")].find((x) => x.textContent.trim() === arguments[1]);
       if (!b || b.disabled) return false; b.click(); return true;`,
      root,
      text,
    );
  /**
   * Clicks, as a person would, the element that `script` (a function body run in the page with
   * `args`) returns; false while it returns none.
   */
  const clickReturned = async (script, ...args) => {
    const marked = await app.session.execute(
      `document.querySelectorAll("[data-e2e-target]").forEach((e) => e.removeAttribute("data-e2e-target"));
       const found = (() => { ${script} })();
       if (!found) return false; found.setAttribute("data-e2e-target", ""); return true;`,
      ...args,
    );
    if (!marked) return false;
    await app.session.click(await app.session.find("[data-e2e-target]"));
    return true;
  };
  /** Clicks the check box labelled `text` inside the model's card. */
  const tick = (model, text) =>
    clickReturned(
      `const box = [...(document.querySelector(arguments[0])?.querySelectorAll("label") ?? [])]
         .find((l) => l.textContent.trim() === arguments[1])?.querySelector("input");
       return box && !box.disabled ? box : null;`,
      card(model),
      text,
    );
  /** Chooses the model in the picker inside `root` by clicking its option, then the action. */
  const pick = async (root, model, action) => {
    await waitFor(
      () =>
        clickReturned(
          'return [...document.querySelectorAll(arguments[0] + " option")].find((o) => o.value === arguments[1]);',
          root,
          `${provider.id}\u0000${model}`,
        ),
      `${model} in the picker`,
    ).catch(async (error) => {
      // What the picker listed instead: a server still loading or marked as not answering.
      const shown = await app.session
        .execute(
          `const select = document.querySelector(arguments[0] + " select");
         return select ? [...select.querySelectorAll("option, optgroup")].map((o) => o.label).join(", ") : "no picker";`,
          root,
        )
        .catch(() => "nothing readable");
      throw new Error(`${error.message} (it lists: ${shown})`);
    });
    await waitFor(() => clickButton(root, action), `${action} for ${model}`);
  };

  it("builds the team, switches direct edits and resets a share", async () => {
    provider = await ok("create_provider", {
      input: { name: "Team box", kind: "open_ai_compatible", base_url: server.base, allow_public: false },
    });

    // The team built on the page: a leader, two workers, a nickname and a job list.
    await app.session.execute("location.hash = '#/team'");
    await pick(".team-choose-leader", "lead-14b", "Make leader");
    await waitFor(() => inCard("lead-14b", "return true;"), "the leader's card");
    for (const worker of ["w1", "w2"]) {
      await waitFor(
        () =>
          app.session.execute(
            "const b = document.querySelector('button.team-add'); if (!b) return false; b.click(); return true;",
          ),
        "the add-worker card",
      );
      await pick(".team-add.open", worker, "Add");
      await waitFor(() => inCard(worker, "return true;"), `${worker}'s card`);
    }
    assert.ok(
      await inCard("w2", "card.querySelector('button[aria-label=\"Give w2 a nickname\"]').click(); return true;"),
    );
    // Enter leaves the field, which commits it.
    await app.session.sendKeys(await app.session.find('input[aria-label="Nickname for w2"]'), `Scout${KEYS.enter}`);
    await waitFor(() => inCard("w2", "return card.querySelector('.team-name')?.textContent === 'Scout';"), "Scout");
    assert.ok(await tick("w2", "Takes any job"));
    await waitFor(() => tick("w2", "Summaries"), "the job list");
    const setup = await waitFor(async () => {
      const found = await ok("team_config", {});
      const w2 = found.profiles.find((p) => p.model_id === "w2");
      return w2?.nickname === "Scout" && w2.assigned_jobs?.length === 1 ? found : null;
    }, "w2's profile stored");
    assert.deepEqual(setup.leader, { provider_id: provider.id, model_id: "lead-14b" });
    assert.deepEqual(
      setup.workers.map((w) => w.model_id),
      ["w1", "w2"],
    );
    assert.deepEqual(setup.profiles.find((p) => p.model_id === "w2").assigned_jobs, ["summarize_file"]);

    // Untested, w1 cannot find usages, so its direct-edit switch waits for the tool test; w2, kept
    // to summaries, has no such barrier.
    const barrierLine = (model) => inCard(model, "return card.querySelector('.team-barriers')?.textContent ?? '';");
    await waitFor(
      async () => (await barrierLine("w1")).includes("Find usages (needs a passed tool test)"),
      "w1's tools barrier",
    );
    const directBox = (model) =>
      inCard(
        model,
        "const box = [...card.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Can change files directly')?.querySelector('input'); return box ? { disabled: box.disabled, checked: box.checked } : null;",
      );
    assert.deepEqual(await directBox("w1"), { disabled: true, checked: false });
    assert.ok(await inCard("w1", "return card.textContent.includes('Needs the tool test first.');"));
    await waitFor(async () => (await barrierLine("w2")) === "", "w2 without barriers");
    assert.deepEqual(await directBox("w2"), { disabled: false, checked: false });

    const check = await ok("test_model_tools", { providerId: provider.id, modelId: "w1" });
    assert.equal(check.passed, true, JSON.stringify(check));
    // Stored behind the page's back (no team_changed): seen once the page loads again.
    await sql(
      `INSERT INTO trust_records (provider_id, model_id, job_type, runs, rejected_by_leader, share)
       VALUES ('${provider.id}', 'w1', 'summarize_file', 4, 2, 50);`,
    );
    await app.session.execute("location.hash = '#/'");
    await app.session.execute("location.hash = '#/team'");
    await waitFor(() => inCard("w1", "return card.textContent.includes('Reset share');"), "w1's card with its share");
    // The barriers answered again: only the review one is left.
    await waitFor(
      async () => (await barrierLine("w1")) === "Can't take: Code review (needs reasoning)",
      "w1's barriers after its tool test",
    );
    assert.equal(await inCard("w2", "return card.textContent.includes('Reset share');"), false);
    assert.ok(await inCard("lead-14b", "return card.textContent.includes('Delegation');"));
    assert.equal(await app.session.execute("return document.querySelectorAll('.team-item').length"), 3);
    await screenshot(app, "window-team-light.png");

    // The tool-tested worker may change files directly; the untested one is refused on its card.
    assert.ok(await toggle("w1"));
    await waitFor(async () => {
      const setup = await ok("team_config", {});
      return setup.profiles.some((p) => p.model_id === "w1" && p.direct_edits);
    }, "w1's direct edits stored");
    assert.ok(await toggle("w2"));
    await waitFor(
      () =>
        inCard(
          "w2",
          "return card.textContent.includes('it can only change files directly after passing the tool test');",
        ),
      "w2's refusal on its card",
    );
    assert.equal(
      await inCard("w2", "return [...card.querySelectorAll('input[type=checkbox]')].at(-1).checked;"),
      false,
    );

    // The halved share goes back to the full share after the confirmation.
    assert.ok(
      await inCard(
        "w1",
        "const b = [...card.querySelectorAll('button')].find((x) => x.textContent === 'Reset share'); b.click(); return true;",
      ),
    );
    await waitFor(
      () =>
        app.session.execute(
          "const b = [...document.querySelectorAll('.confirm-footer button')].find((x) => x.textContent === 'Reset share'); if (!b) return false; b.click(); return true;",
        ),
      "the confirmation",
    );
    await waitFor(async () => {
      const records = await ok("trust_records", {});
      return records.length === 1 && records[0].share === 100 ? records : null;
    }, "the full share back");
    await waitFor(() => inCard("w1", "return !card.textContent.includes('Reset share');"), "the reset link gone");

    await setTheme("dark");
    await screenshot(app, "window-team-dark.png");
  });

  it("shows a held job on the worker's card with its clock and a lit stem", async () => {
    const folder = mkdtempSync(join(tmpdir(), "praxle-team-page-"));
    mkdirSync(join(folder, "src"));
    writeFileSync(join(folder, "src", "menu.js"), "export const menu = ['tea', 'tea'];\n");
    // Opened from outside the page with none shown, the workspace becomes the page's own.
    const workspace = await ok("open_workspace_path", { path: folder });
    const chat = await ok("create_session", {
      workspaceId: workspace.id,
      providerId: provider.id,
      modelId: "lead-14b",
      mode: "chat",
      access: "edit",
      skills: [],
    });
    await ok("set_session_approval", { sessionId: chat.id, approval: "auto" });
    // The leader hands Scout (w2, kept to summaries) the summary and waits for it; w2's answer is
    // held until released.
    await server.entries([
      ...BASE_ENTRIES,
      { model: "w2", hold: true, content: [JSON.stringify({ summary: "The menu lists tea twice." })] },
      {
        model: "lead-14b",
        tool_calls: [
          call("c1", "team_delegate", {
            job_type: "summarize_file",
            instructions: "Summarize src/menu.js",
            inputs: { files: ["src/menu.js"] },
            worker: "Scout",
            wait: true,
          }),
        ],
        calls_until_results: 1,
        content: ["Done."],
      },
    ]);
    await app.session.execute("location.hash = '#/team'");
    // The row's bar, and whether each worker card's body stays within the card.
    const drawn = () =>
      app.session.execute(
        `const box = (e) => e.getBoundingClientRect();
         return {
           bar: getComputedStyle(document.querySelector(".team-lines"), "::before").width,
           inside: [...document.querySelectorAll(".team-item .team-node")].every((card) =>
             [...card.querySelectorAll(".team-node-body > *")].every(
               (part) => box(part).left >= box(card).left && box(part).right <= box(card).right,
             ),
           ),
         };`,
      );
    const idle = await waitFor(() => inCard("w2", "return true;").then((found) => found && drawn()), "w2's card");
    assert.equal(idle.inside, true);
    await ok("send_message", { sessionId: chat.id, content: "Summarize the menu" });

    const status = (model) =>
      inCard(model, "return card.querySelector('.team-node-body > .badge')?.textContent ?? '';");
    const working = /^Working on summaries · \d+:\d\d$/;
    const first = await waitFor(async () => {
      const text = await status("w2");
      return working.test(text) ? text : null;
    }, "w2 working on its summary");
    // The clock ticks while the job runs.
    await waitFor(async () => {
      const text = await status("w2");
      return working.test(text) && text !== first;
    }, "w2's clock moving on");
    const lit = () =>
      app.session.execute(
        `const item = (key) => document.querySelector('.team-item[data-key="' + key + '"]');
         return {
           w1: item(arguments[0] + "/w1")?.classList.contains("busy"),
           w2: item(arguments[0] + "/w2")?.classList.contains("busy"),
           root: !!document.querySelector(".team-root.busy"),
           flow: !!document.querySelector(".team-lines[data-flow=on]"),
           running: !!document.querySelector(arguments[1] + ".state-running"),
         };`,
        provider.id,
        card("w2"),
      );
    assert.deepEqual(await lit(), { w1: false, w2: true, root: true, flow: true, running: true });
    // The lit part is drawn over the whole bar, and the longer status wraps inside the card.
    assert.deepEqual(await drawn(), idle);
    await waitFor(
      async () => /^Waiting on workers · \d+:\d\d$/.test(await status("lead-14b")),
      "the leader waiting on its worker",
    );
    await screenshot(app, "window-team-working-dark.png");
    await setTheme("light");
    await screenshot(app, "window-team-working-light.png");

    await server.release();
    await waitFor(async () => (await status("w2")) === "Idle", "w2 idle again");
    assert.deepEqual(await lit(), { w1: false, w2: false, root: false, flow: false, running: false });
    await waitFor(async () => (await status("lead-14b")) === "Idle", "the leader idle again");
  });
});
