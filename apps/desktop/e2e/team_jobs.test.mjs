// Team jobs through the real bridge: a leader and two workers, each on a fake model server
// program of its own on loopback, a Git workspace and a chat at access edit with approval auto,
// all set up by commands. The leader's answers are scripted per user message; the job ids the
// leader names in team_wait and team_review are read from the database first. A late scene kills
// the program while a delegation waits for its worker and starts it again; the one after it lets a
// tool-tested worker change its owned file itself, then runs the next job on the now uncommitted
// file as an ordinary one; the next kills the program after a direct worker's edit, and the last
// delegates from a Manual chat, whose folded card says why the job did not run directly.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { launchApp, startEnvironment, waitFor } from "./harness.mjs";
import { startModelServer } from "./model_server.mjs";

const run = promisify(execFile);
const MENU = "export function menu() {\n  return ['tea', 'tea'];\n}\n";

let environment;
let leader;
let w1;
let w2;
let app;
let folder;
let chat;
let workspaceId;
let providers;

const sql = async (text) => {
  const database = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop", "praxle.sqlite");
  return (await run("sqlite3", ["-cmd", ".timeout 5000", database, text])).stdout.trim();
};

async function ok(command, args) {
  const answer = await app.call(command, args);
  assert.equal(answer.error, undefined, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

const call = (id, name, args) => ({ id, name, arguments: [JSON.stringify(args)] });

/**
 * The leader's answer from now on: these tool calls while its conversation holds fewer than
 * `results` tool results (every earlier call of the chat counts), then "Done.".
 */
const scriptLeader = (calls, results) =>
  leader.entries([{ tool_calls: calls, calls_until_results: results, content: ["Done."] }]);

/** The chat's tool calls so far, each of which the leader's conversation holds a result of. */
const results = async () => Number(await sql(`SELECT COUNT(*) FROM tool_actions WHERE session_id = '${chat.id}'`));

/** Sends the message once the chat's last reply has let go of its run. */
async function send(message) {
  const started = await waitFor(async () => {
    const answer = await app.call("send_message", { sessionId: chat.id, content: message });
    if (answer.error?.code === "busy") return null;
    assert.equal(answer.error, undefined, JSON.stringify(answer.error));
    return answer.ok;
  }, "the chat free for a message");
  return started.assistant.id;
}

/** Whether the leader's reply in the chat's workspace still holds its run, as the team's activity says. */
async function leaderBusy() {
  const activity = await ok("team_activity", { workspaceId });
  const member = activity.find((entry) => entry.provider_id === providers.lead.id && entry.model_id === "lead");
  assert.ok(member, JSON.stringify(activity));
  return member.state !== "idle";
}

/**
 * Waits until the reply has let go of its run and the chat's newest message is a finished step that
 * called no tool. The message alone does not tell: a step is stored finished before its tool calls
 * are recorded, and a step that ends with open team jobs is followed by a reminder step.
 */
const replyEnded = () =>
  waitFor(
    async () =>
      !(await leaderBusy()) &&
      (await sql(
        `SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = '${chat.id}' AND m.role = 'assistant'
           AND m.rowid = (SELECT MAX(rowid) FROM chat_messages WHERE session_id = '${chat.id}')
           AND m.status != 'streaming' AND NOT EXISTS (SELECT 1 FROM tool_actions t WHERE t.message_id = m.id)`,
      )) === "1",
    "the end of the reply",
  );

/** The job requests (not thinking probes) a worker's server got so far. */
const jobRequests = async (worker) =>
  (await worker.requests()).filter((body) => !JSON.stringify(body).includes("What is 17")).length;

/** Waits until the worker's server got one more job request than `before`. */
const jobRequestArrived = (worker, before) =>
  waitFor(async () => (await jobRequests(worker)) > before, "the worker's request");

/** The model result and status of the newest action of a tool. */
async function lastAction(tool) {
  const row = await sql(
    `SELECT id || char(9) || status || char(9) || COALESCE(model_result, '') FROM tool_actions
     WHERE session_id = '${chat.id}' AND tool = '${tool}' ORDER BY rowid DESC LIMIT 1`,
  );
  const [id, status, ...rest] = row.split("\t");
  return { id, status, modelResult: rest.join("\t") };
}

const newestJob = () => sql("SELECT id FROM team_jobs ORDER BY rowid DESC LIMIT 1");

/** The app events the page received since it loaded. */
const pageEvents = () => app.session.execute("return window.__praxleE2E.events");

/** A job's provenance as its actions store it. */
const provenanceOf = (job) =>
  JSON.stringify({ job_id: job, job_type: "code_task", provider_id: providers.w1.id, model_id: "m1" });

/** The actions a worker's job stored in the leader's chat, as "call_id tool status". */
const workerActions = (job) =>
  sql(
    `SELECT group_concat(call_id || ' ' || tool || ' ' || status, ', ') FROM tool_actions
     WHERE session_id = '${chat.id}' AND id != '${job}' AND json_extract(provenance, '$.job_id') = '${job}'`,
  );

before(async () => {
  environment = await startEnvironment();
  leader = await startModelServer(["--flavour", "vllm", "--model", "lead:65536"]);
  w1 = await startModelServer(["--flavour", "vllm", "--model", "m1:32768"]);
  w2 = await startModelServer(["--flavour", "vllm", "--model", "m2:32768"]);
  app = await launchApp(environment);
  providers = {};
  for (const [name, server] of [
    ["lead", leader],
    ["w1", w1],
    ["w2", w2],
  ]) {
    providers[name] = await ok("create_provider", {
      input: {
        name: `${name} box`,
        kind: "open_ai_compatible",
        base_url: server.base,
        api_key: null,
        allow_public: false,
      },
    });
  }
  await ok("set_team_worker", { providerId: providers.w1.id, modelId: "m1", available: true });
  await ok("set_team_worker", { providerId: providers.w2.id, modelId: "m2", available: true });
  await ok("set_model_nickname", { providerId: providers.w1.id, modelId: "m1", nickname: "Scout" });
  await ok("set_team_leader", { leader: [providers.lead.id, "lead"] });

  folder = mkdtempSync(join(tmpdir(), "praxle-team-"));
  mkdirSync(join(folder, "src"));
  writeFileSync(join(folder, "src", "menu.js"), MENU);
  await run("git", ["init", "-q"], { cwd: folder });
  await run("git", ["-c", "user.name=t", "-c", "user.email=t@t", "add", "."], { cwd: folder });
  await run("git", ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "start"], { cwd: folder });
  workspaceId = (await ok("open_workspace_path", { path: folder })).id;
  chat = await ok("create_session", {
    workspaceId,
    providerId: providers.lead.id,
    modelId: "lead",
    mode: "chat",
    access: "edit",
    skills: [],
  });
  await ok("set_session_approval", { sessionId: chat.id, approval: "auto" });
  // The workers' thinking probe gets a plain answer.
  for (const worker of [w1, w2]) await worker.entries([{ contains: "What is 17", content: ["391"] }]);
});

after(async () => {
  await app?.quit();
  for (const server of [leader, w1, w2]) await server?.stop();
  await environment?.stop();
});

const summarize = (id) =>
  call(id, "team_delegate", {
    job_type: "summarize_file",
    instructions: "Summarize src/menu.js",
    inputs: { files: ["src/menu.js"] },
    worker: "Scout",
    wait: true,
  });
const probe = { contains: "What is 17", content: ["391"] };

describe("team jobs of a leader chat", () => {
  it("delegates a summary to a nickname, waits for it and accepts it", async () => {
    await w1.entries([probe, { hold: true, content: [JSON.stringify({ summary: "The menu lists tea twice." })] }]);
    const base = await results();
    const before = await jobRequests(w1);
    await scriptLeader([summarize("c1")], base + 1);
    await send("Summarize the menu");
    await jobRequestArrived(w1, before);
    const job = await newestJob();
    // Accepting needs the review decisions.
    await scriptLeader([call("c2", "team_review", { job_id: job, decision: "accept" })], base + 2);
    await w1.release();
    await replyEnded();
    const delegated = await lastAction("team_delegate");
    assert.equal(delegated.status, "done", delegated.modelResult);
    assert.match(
      delegated.modelResult,
      new RegExp(`^Job ${job} \\(summarize_file\\) done by Scout \\(m1\\) on w1 box in `),
    );
    assert.equal((await lastAction("team_review")).modelResult, `job ${job} accepted`);
    assert.equal(
      await sql(`SELECT status || '/' || collected || '/' || decision FROM team_jobs WHERE id = '${job}'`),
      "done/1/accepted",
    );
  });

  it("runs a test job in the background, collects it and applies it from the job", async () => {
    const test = "import { menu } from '../src/menu.js';\ntest('menu', () => menu());\n";
    await w2.entries([
      probe,
      { hold: true, content: [JSON.stringify({ path: "tests/menu.test.js", content: test, covers: ["menu"] })] },
    ]);
    const base = await results();
    await scriptLeader(
      [
        call("c3", "team_delegate", {
          job_type: "write_unit_test",
          instructions: "Write a test of menu()",
          inputs: { files: ["src/menu.js"], owned_files: ["tests/menu.test.js"] },
          worker: "m2",
        }),
        call("c4", "team_wait", {}),
      ],
      base + 1,
    );
    const before = await jobRequests(w2);
    await send("Write a test");
    await jobRequestArrived(w2, before);
    const job = await newestJob();
    await scriptLeader([call("c5", "write_file", { path: "tests/menu.test.js", from_job: job })], base + 3);
    await w2.release();
    await replyEnded();
    assert.match((await lastAction("team_delegate")).modelResult, /started in the background/);
    assert.match((await lastAction("team_wait")).modelResult, new RegExp(`^Job ${job} \\(write_unit_test\\)`));
    assert.equal((await lastAction("write_file")).status, "done");
    assert.equal(readFileSync(join(folder, "tests", "menu.test.js"), "utf8"), test);
    // Recording the application as accepted needs the review decisions.
    assert.equal(await sql(`SELECT decision FROM team_jobs WHERE id = '${job}'`), "accepted");
  });

  it("rejects a second summary, which halves the worker's share", async () => {
    await w1.entries([probe, { hold: true, content: [JSON.stringify({ summary: "A second summary." })] }]);
    const base = await results();
    const before = await jobRequests(w1);
    await scriptLeader([summarize("c6")], base + 1);
    await send("Summarize again");
    await jobRequestArrived(w1, before);
    const job = await newestJob();
    await scriptLeader([call("c7", "team_review", { job_id: job, decision: "reject" })], base + 2);
    await w1.release();
    await replyEnded();
    assert.equal((await lastAction("team_review")).modelResult, `job ${job} rejected`);
    const trust = await sql(
      `SELECT runs || '/' || accepted_by_leader || '/' || share || '/' || streak || '/' || level FROM trust_records
       WHERE provider_id = '${providers.w1.id}' AND model_id = 'm1' AND job_type = 'summarize_file'`,
    );
    assert.equal(trust, "2/1/50/0/probation");
    assert.equal(
      await sql(
        `SELECT runs || '/' || accepted_by_leader FROM trust_records WHERE provider_id = '${providers.w2.id}' AND model_id = 'm2' AND job_type = 'write_unit_test'`,
      ),
      "1/1",
    );
  });

  it("refuses an edit whose old text appears twice, and leaves the file alone", async () => {
    await w2.entries([
      probe,
      { content: [JSON.stringify({ replacements: [{ path: "src/menu.js", old_text: "tea", new_text: "coffee" }] })] },
    ]);
    const base = await results();
    await scriptLeader(
      [
        call("c8", "team_delegate", {
          job_type: "mechanical_edit",
          instructions: "Replace tea with coffee",
          inputs: { files: ["src/menu.js"] },
          worker: "m2",
          wait: true,
        }),
      ],
      base + 1,
    );
    await send("Change the menu");
    await replyEnded();
    const job = await newestJob();
    assert.equal(
      (await lastAction("team_delegate")).modelResult,
      `Error (invalid_result): m2 on w2 box answered, but old_text tea appears 2 times in src/menu.js; it must appear exactly once`,
    );
    assert.equal(await sql(`SELECT status FROM team_jobs WHERE id = '${job}'`), "invalid");
    assert.equal(readFileSync(join(folder, "src", "menu.js"), "utf8"), MENU);
  });

  it("refuses a second job on a file a held job owns, then names its ready result", async () => {
    const edit = (id) =>
      call(id, "team_delegate", {
        job_type: "mechanical_edit",
        instructions: "Give menu a day",
        inputs: { files: ["src/menu.js"] },
        worker: "Scout",
      });
    await w1.entries([
      probe,
      {
        hold: true,
        content: [
          JSON.stringify({ replacements: [{ path: "src/menu.js", old_text: "menu()", new_text: "menu(day)" }] }),
        ],
      },
    ]);
    await scriptLeader([edit("c9"), edit("c10"), call("c11", "team_wait", {}), edit("c12")], (await results()) + 1);
    const before = await jobRequests(w1);
    await send("Edit the menu twice");
    await jobRequestArrived(w1, before);
    const first = await newestJob();
    // The worker may get the first job's request before the second call is refused.
    const second = await waitFor(
      () => sql(`SELECT model_result FROM tool_actions WHERE session_id = '${chat.id}' AND call_id = 'c10'`),
      "the second call's result",
    );
    assert.equal(
      second,
      `Error (files_busy): src/menu.js belongs to job ${first}; wait for it with team_wait or reject it first`,
    );
    await w1.release();
    await replyEnded();
    assert.equal(
      await sql(`SELECT model_result FROM tool_actions WHERE session_id = '${chat.id}' AND call_id = 'c12'`),
      `Error (files_busy): src/menu.js belongs to job ${first}; its result is ready: apply it with from_job, or reject it with team_review`,
    );
  });

  it("sends summaries back, and each second try finishes its task and leaves no job running", async () => {
    const cases = [
      { answer: JSON.stringify({ summary: "The menu lists tea twice, and nothing else." }), job: "done/2/accepted" },
      { answer: "not the JSON asked for", job: "invalid/2/" },
    ];
    for (const [index, c] of cases.entries()) {
      await w1.entries([
        probe,
        { contains: "sent your answer back", content: [c.answer] },
        { hold: true, content: [JSON.stringify({ summary: "Tea." })] },
      ]);
      const base = await results();
      const before = await jobRequests(w1);
      await scriptLeader([summarize(`rw${index}a`)], base + 1);
      await send(`Summarize it for a rework ${index}`);
      await jobRequestArrived(w1, before);
      const job = await newestJob();
      const review = [
        call(`rw${index}b`, "team_review", { job_id: job, decision: "rework", feedback: "Say what is on it." }),
        call(`rw${index}c`, "team_wait", { job_ids: [job] }),
      ];
      if (c.job.startsWith("done"))
        review.push(call(`rw${index}d`, "team_review", { job_id: job, decision: "accept" }));
      await scriptLeader(review, base + 2);
      await w1.release();
      await replyEnded();
      assert.equal(
        await sql(`SELECT status || '/' || tries || '/' || COALESCE(decision, '') FROM team_jobs WHERE id = '${job}'`),
        c.job,
      );
      const task = await sql(`SELECT task_id FROM team_jobs WHERE id = '${job}'`);
      const ended = c.job.startsWith("done") ? "completed" : "failed";
      assert.equal(await sql(`SELECT status FROM tasks WHERE id = '${task}'`), ended);
      assert.equal(
        await sql(
          `SELECT group_concat(COALESCE(from_status, '') || '>' || to_status, ' ') FROM
             (SELECT * FROM task_events WHERE task_id = '${task}' ORDER BY rowid)`,
        ),
        `>running running>completed completed>running running>${ended}`,
      );
    }

    // The chat's footer counts no running worker job.
    await app.session.execute(
      `localStorage.setItem("praxle.selectedWorkspace", arguments[0]); location.hash = "#/workspace"; location.reload(); return true;`,
      workspaceId,
    );
    const title = await sql(`SELECT title FROM chat_sessions WHERE id = '${chat.id}'`);
    await waitFor(
      () =>
        app.session.execute(
          `const open = [...document.querySelectorAll(".chat-session-open")].find((b) => b.querySelector(".chat-session-title")?.textContent.trim() === arguments[0]);
           if (!open) return false;
           open.click();
           return true;`,
          title,
        ),
      "the leader chat in the list",
    );
    const footer = await waitFor(async () => {
      const text = await app.session.execute(`return document.querySelector(".team-status")?.textContent ?? ""`);
      return text.includes("Leading 2 workers") ? text : null;
    }, "the chat's team footer");
    assert.ok(!footer.includes("worker job"), footer);
  });

  it("says in the open chat that the end of the reply stopped a job still running", async () => {
    await w1.entries([probe, { hold: true, content: [JSON.stringify({ summary: "Never collected." })] }]);
    const base = await results();
    const before = await jobRequests(w1);
    const background = call("bg1", "team_delegate", {
      job_type: "summarize_file",
      instructions: "Summarize src/menu.js",
      inputs: { files: ["src/menu.js"] },
      worker: "Scout",
      wait: false,
    });
    await scriptLeader([background], base + 1);
    await send("Summarize it in the background");
    await jobRequestArrived(w1, before);
    const job = await newestJob();
    await replyEnded().catch(async (error) => {
      const rows = await sql(
        `SELECT role || '/' || status || '/' || notice || '/' || substr(content, 1, 60) FROM chat_messages WHERE session_id = '${chat.id}' ORDER BY rowid DESC LIMIT 4`,
      );
      throw new Error(`${error.message}; busy ${await leaderBusy()}; newest ${rows}`);
    });
    const notice =
      "The end of the reply stopped 1 worker job that was still running. Its result won't reach the leader; " +
      "ask again if you still need that work.";
    assert.equal(
      await sql(
        `SELECT content FROM chat_messages WHERE session_id = '${chat.id}' AND notice = 1 ORDER BY rowid DESC LIMIT 1`,
      ),
      notice,
    );
    await waitFor(
      async () => (await app.session.execute("return document.body.textContent")).includes(notice),
      "the notice in the chat",
    );
    await waitFor(
      async () => (await sql(`SELECT status FROM team_jobs WHERE id = '${job}'`)) === "cancelled",
      "the stopped job cancelled",
    );
    await w1.release();
  });

  it("drops a waiting delegation when the program is killed, and says so after the restart", async () => {
    await w1.entries([probe, { hold: true, content: [JSON.stringify({ summary: "Never read." })] }]);
    const base = await results();
    const before = await jobRequests(w1);
    await scriptLeader([summarize("c13")], base + 1);
    await send("Summarize once more");
    await jobRequestArrived(w1, before);
    const job = await newestJob();
    const messages = await sql(`SELECT COUNT(*) FROM chat_messages WHERE session_id = '${chat.id}'`);
    const earlier = `SELECT group_concat(id || ':' || status, ' ') FROM tool_actions
                     WHERE session_id = '${chat.id}' AND id != '${job}' ORDER BY rowid`;
    const actions = await sql(earlier);
    const trust =
      "SELECT group_concat(provider_id || model_id || job_type || runs || share || streak || level, ' ') FROM trust_records";
    const trustRows = await sql(trust);

    await app.kill();
    await w1.release();
    app = await launchApp(environment);

    assert.equal(
      await sql(`SELECT status || '/' || decision FROM team_jobs WHERE id = '${job}'`),
      "interrupted/discarded",
    );
    assert.equal(await sql(`SELECT status FROM tool_actions WHERE id = '${job}'`), "interrupted");
    assert.equal(
      await sql(`SELECT t.status FROM tasks t JOIN team_jobs j ON j.task_id = t.id WHERE j.id = '${job}'`),
      "interrupted",
    );
    assert.equal(await sql(`SELECT COUNT(*) FROM chat_messages WHERE session_id = '${chat.id}'`), messages);
    assert.equal(await sql(earlier), actions);
    assert.equal(await sql(trust), trustRows);

    // How many tool results the leader's conversation holds now, read from a plain exchange.
    await leader.entries([{ content: ["Hello."] }]);
    await send("Hello");
    await replyEnded();
    const held = (await leader.requests()).at(-1).messages.filter((m) => m.role === "tool").length;
    await scriptLeader([call("c14", "team_wait", { job_ids: [job] })], held + 1);
    await send("Is the summary there?");
    await replyEnded();
    assert.equal(
      (await lastAction("team_wait")).modelResult,
      `job ${job}: dropped by a Mode or access change (or a restart); do that piece yourself`,
    );
    await scriptLeader([call("c15", "team_wait", {})], held + 2);
    await send("Anything open?");
    await replyEnded();
    assert.equal((await lastAction("team_wait")).modelResult, "No jobs are open.");
  });

  it("lets a tool-tested worker change its owned file itself and reports the diff", async () => {
    // The tool test asks for a call of its weather tool, then reads the answer after the result.
    await w1.entries([
      probe,
      {
        tool_name: "get_weather",
        tool_calls: [call("t1", "get_weather", { city: "Oslo" })],
        calls_until_results: 1,
        content: ["It is sunny in Oslo."],
      },
    ]);
    const check = await ok("test_model_tools", { providerId: providers.w1.id, modelId: "m1" });
    assert.equal(check.passed, true, JSON.stringify(check));
    await ok("set_worker_direct", { providerId: providers.w1.id, modelId: "m1", on: true });
    await ok("set_session_approval", { sessionId: chat.id, approval: "accept_edits" });
    // The worker's first turn is held until the leader's review is scripted; its answer follows the
    // tool results.
    await w1.entries([
      probe,
      { contains: "Serve coffee", tool_result_last: true, content: [JSON.stringify({ notes: " done " })] },
      {
        contains: "Serve coffee",
        hold: true,
        tool_calls: [
          call("r1", "workspace_read", { path: "src/menu.js" }),
          call("e1", "edit_file", { path: "src/menu.js", old_text: "'tea', 'tea'", new_text: "'coffee'" }),
          call("w1", "write_file", { path: "src/other.js", content: "taken\n" }),
        ],
      },
    ]);
    await leader.entries([{ content: ["Hello."] }]);
    await send("Hello again");
    await replyEnded();
    const held = (await leader.requests()).at(-1).messages.filter((m) => m.role === "tool").length;
    await scriptLeader(
      [
        call("c16", "team_delegate", {
          job_type: "code_task",
          instructions: "Serve coffee in menu()",
          inputs: { files: ["src/menu.js"], owned_files: ["src/menu.js"] },
          worker: "Scout",
        }),
        call("c17", "team_wait", {}),
      ],
      held + 1,
    );
    const requested = await jobRequests(w1);
    const eventsBefore = (await pageEvents()).length;
    await send("Serve coffee");
    await jobRequestArrived(w1, requested);
    const job = await newestJob();
    // The review belongs to the same reply: once it ends, an undecided change counts as unreviewed.
    await scriptLeader([call("c18", "team_review", { job_id: job, decision: "accept" })], held + 3);
    await w1.release();
    await replyEnded();
    const report = (await lastAction("team_wait")).modelResult;
    assert.match(report, /Its notes: done/);
    assert.ok(report.includes("Its changes are already in the project: src/menu.js."), report);
    assert.ok(report.includes("+  return ['coffee'];"), report);
    assert.equal(readFileSync(join(folder, "src", "menu.js"), "utf8"), MENU.replace("'tea', 'tea'", "'coffee'"));
    assert.equal(existsSync(join(folder, "src", "other.js")), false);
    assert.equal(
      await sql(`SELECT direct || '/' || status || '/' || changed_files FROM team_jobs WHERE id = '${job}'`),
      '1/done/["src/menu.js"]',
    );
    assert.equal((await lastAction("team_review")).modelResult, `job ${job} accepted`);
    assert.equal(await sql(`SELECT decision FROM team_jobs WHERE id = '${job}'`), "accepted");

    // The edit is an action of the leader's chat, under the message of its team_delegate call and
    // with the job's provenance; the read and the refused write stored nothing.
    assert.equal(await workerActions(job), `${job}:1 edit_file done`);
    assert.equal(
      await sql(
        `SELECT w.provider_id || '/' || w.model_id || '/' || w.provenance FROM tool_actions w
         JOIN tool_actions d ON d.id = '${job}' AND d.message_id = w.message_id AND d.session_id = w.session_id
         WHERE w.call_id = '${job}:1'`,
      ),
      `${providers.w1.id}/m1/${provenanceOf(job)}`,
    );
    // The page heard of the change: the action, then the workspace's files and Git state.
    const seen = (await pageEvents()).slice(eventsBefore);
    const edited = seen.findIndex(
      (e) => e.type === "tool_action_updated" && e.action.call_id === `${job}:1` && e.action.status === "done",
    );
    assert.ok(edited >= 0, JSON.stringify(seen.map((e) => e.type)));
    assert.deepEqual(seen[edited].action.provenance, JSON.parse(provenanceOf(job)));
    const files = seen.findIndex(
      (e, i) =>
        i > edited &&
        e.type === "files_changed" &&
        e.workspace_id === workspaceId &&
        JSON.stringify(e.paths) === '["src/menu.js"]',
    );
    assert.ok(files > edited, JSON.stringify(seen.slice(edited)));
    assert.ok(
      seen.some((e, i) => i > files && e.type === "git_changed" && e.workspace_id === workspaceId),
      JSON.stringify(seen.slice(edited)),
    );

    // The worker's change is not committed, so the next job on the file runs as an ordinary one.
    await w1.entries([
      probe,
      { contains: "Serve tea again", content: [JSON.stringify({ declined: true, reason: "no tea left" })] },
    ]);
    const before = (await w1.requests()).length;
    await scriptLeader(
      [
        call("c19", "team_delegate", {
          job_type: "code_task",
          instructions: "Serve tea again in menu()",
          inputs: { files: ["src/menu.js"], owned_files: ["src/menu.js"] },
          worker: "Scout",
        }),
        call("c20", "team_wait", {}),
      ],
      held + 5,
    );
    await send("Serve tea again");
    await replyEnded();
    const ordinary = await newestJob();
    assert.notEqual(ordinary, job);
    assert.equal(
      await sql(`SELECT direct || '/' || direct_note FROM team_jobs WHERE id = '${ordinary}'`),
      "0/some of its files have uncommitted changes, so Git couldn't restore them",
    );
    const offered = (await w1.requests()).slice(before).map((body) => (body.tools ?? []).map((t) => t.function.name));
    assert.ok(offered.length > 0 && offered.every((names) => !names.includes("edit_file")), JSON.stringify(offered));
  });

  it("keeps a direct worker's edit across a kill, unreviewed, and tells the chat's next reply", async () => {
    // The job starts from a committed file, so it runs directly again.
    await run("git", ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "coffee"], { cwd: folder });
    const menu = join(folder, "src", "menu.js");
    const edited = readFileSync(menu, "utf8").replace("'coffee'", "'coffee', 'milk'");
    // The worker's first turn reads and edits; the turn after the results is held until the kill.
    await w1.entries([
      probe,
      { contains: "Add milk", tool_result_last: true, hold: true, content: [JSON.stringify({ notes: "unsent" })] },
      {
        contains: "Add milk",
        tool_calls: [
          call("r2", "workspace_read", { path: "src/menu.js" }),
          call("e2", "edit_file", { path: "src/menu.js", old_text: "'coffee'", new_text: "'coffee', 'milk'" }),
        ],
      },
    ]);
    await leader.entries([{ content: ["Hello."] }]);
    await send("Hello before the milk");
    await replyEnded();
    const held = (await leader.requests()).at(-1).messages.filter((m) => m.role === "tool").length;
    await scriptLeader(
      [
        call("c21", "team_delegate", {
          job_type: "code_task",
          instructions: "Add milk to menu()",
          inputs: { files: ["src/menu.js"], owned_files: ["src/menu.js"] },
          worker: "Scout",
        }),
        call("c22", "team_wait", {}),
      ],
      held + 1,
    );
    const requested = await jobRequests(w1);
    await send("Add milk");
    // The worker's second request carries its calls' results: the edit is done by then.
    await waitFor(async () => (await jobRequests(w1)) >= requested + 2, "the worker's turn after its edit");
    const job = await newestJob();
    assert.equal(await workerActions(job), `${job}:1 edit_file done`);
    assert.equal(readFileSync(menu, "utf8"), edited);

    await app.kill();
    await w1.release();
    app = await launchApp(environment);

    assert.equal(
      await sql(
        `SELECT direct || '/' || status || '/' || decision || '/' || changed_files FROM team_jobs WHERE id = '${job}'`,
      ),
      '1/interrupted/unreviewed/["src/menu.js"]',
    );
    assert.equal(readFileSync(menu, "utf8"), edited);

    await leader.entries([{ content: ["I will look at the menu."] }]);
    const asked = (await leader.requests()).length;
    await send("Is the milk in?");
    await replyEnded();
    const request = (await leader.requests())[asked];
    const note =
      "Workers changed these files directly in an earlier reply, and the changes were never reviewed. " +
      `They are already in the project:\n- job ${job} (m1): src/menu.js\nRead the files and check them`;
    assert.ok(
      request.messages.some((m) => typeof m.content === "string" && m.content.includes(note)),
      JSON.stringify(request.messages.map((m) => m.role)),
    );
  });
  it("shows on the folded card why a direct worker ran an ordinary job in a Manual chat", async () => {
    await ok("set_session_approval", { sessionId: chat.id, approval: "manual" });
    await w1.entries([probe, { contains: "Add sugar", content: ["{}"] }]);
    await leader.entries([{ content: ["Hello."] }]);
    await send("Hello before the sugar");
    await replyEnded();
    const held = (await leader.requests()).at(-1).messages.filter((m) => m.role === "tool").length;
    await scriptLeader(
      [
        call("c23", "team_delegate", {
          job_type: "code_task",
          instructions: "Add sugar to menu()",
          inputs: { files: ["src/menu.js"], owned_files: ["src/menu.js"] },
          worker: "Scout",
          wait: true,
        }),
      ],
      held + 1,
    );
    await send("Add sugar");
    await replyEnded();
    const job = await newestJob();
    const reason = "file changes in this chat need the user's approval, or are off";
    assert.equal(await sql(`SELECT direct || '/' || direct_note FROM team_jobs WHERE id = '${job}'`), `0/${reason}`);

    await app.session.execute(
      `localStorage.setItem("praxle.selectedWorkspace", arguments[0]); location.hash = "#/workspace"; location.reload(); return true;`,
      workspaceId,
    );
    const title = await sql(`SELECT title FROM chat_sessions WHERE id = '${chat.id}'`);
    await waitFor(
      () =>
        app.session.execute(
          `const open = [...document.querySelectorAll(".chat-session-open")].find((b) => b.querySelector(".chat-session-title")?.textContent.trim() === arguments[0]);
           if (!open) return false;
           open.click();
           return true;`,
          title,
        ),
      "the leader chat in the list",
    );
    await waitFor(
      async () =>
        (
          await app.session.execute(
            `return [...document.querySelectorAll(".action-card.folded .action-direct-note")].map((p) => p.textContent)`,
          )
        ).includes(`Not run directly: ${reason}.`),
      "the note on the folded delegation card",
    );
  });
});
