// The application core in the real executable: start-up and its failure dialogs, the commands of
// the workspace registry, the settings and the reports through the real bridge, and the UI
// watchdog's hang report.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { binary, launchApp, startEnvironment, waitFor } from "./harness.mjs";

const run = promisify(execFile);
let environment;
let dataDir;

before(async () => {
  environment = await startEnvironment();
  dataDir = join(environment.env.XDG_DATA_HOME, "com.praxle.desktop");
});
after(async () => {
  await environment?.stop();
});

const crashDir = () => join(dataDir, "crash-logs");
const reports = (kind) => readdirSync(crashDir()).filter((name) => name.endsWith(`-${kind}.log`));

async function events(app) {
  return app.session.execute("return window.__praxleE2E.events");
}
async function eventsAfter(app, count, what) {
  return waitFor(async () => {
    const seen = await events(app);
    return seen.length > count ? seen.slice(count) : null;
  }, what);
}

/** Ends the app the driver started, by its id should the driver leave it running. */
async function endApp(app, pid) {
  await app?.quit().catch(() => {});
  if (!pid) return;
  const gone = () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  };
  await waitFor(gone, "the app to end", 10000).catch(() => {
    process.kill(pid, "SIGKILL");
    return waitFor(gone, "the app to be killed");
  });
}

describe("a first start", () => {
  let app;
  let pid;
  before(async () => {
    app = await launchApp(environment);
    pid = (await app.call("e2e_pid")).ok;
  });
  after(() => endApp(app, pid));

  it("creates the private data folder, the lock file and the database", async () => {
    assert.equal(statSync(dataDir).mode & 0o777, 0o700);
    assert.equal(statSync(join(dataDir, "praxle.lock")).size, 0);
    assert.ok(statSync(crashDir()).isDirectory());
    const { stdout } = await run("sqlite3", [join(dataDir, "praxle.sqlite"), "PRAGMA user_version"]);
    assert.equal(stdout.trim(), "32");
    const info = (await app.call("app_info")).ok;
    assert.equal(info.data_dir, dataDir);
    assert.equal(info.schema_version, 32);
    assert.deepEqual((await app.call("remote_status")).ok, {
      enabled: false,
      starting: false,
      url: null,
      error: null,
    });
  });

  it("reads and changes the settings", async () => {
    const defaults = (await app.call("get_settings")).ok;
    assert.equal(defaults.theme, "system");
    assert.equal(defaults.remote_port, 7247);

    const seen = (await events(app)).length;
    const changed = await app.call("update_settings", {
      patch: { queue: { max_running: 5 }, discovery: { ports: [1234] } },
    });
    assert.equal(changed.ok.queue.max_running, 5);
    assert.equal(changed.ok.queue.max_per_provider, 1);
    assert.deepEqual(changed.ok.discovery.ports, [1234]);
    const [event] = await eventsAfter(app, seen, "settings_changed");
    assert.deepEqual(event, { type: "settings_changed", settings: changed.ok });

    assert.deepEqual(await app.call("update_settings", { patch: { remote_port: 80 } }), {
      error: {
        code: "invalid_input",
        message: "the remote access port must be between 1024 and 65535, not 80",
      },
    });
    assert.equal((await app.call("update_settings", { patch: { theme: "Dark" } })).error.code, "invalid_input");
    assert.deepEqual((await app.call("get_settings")).ok, changed.ok);

    // Remote access turned on: this machine has no Tailscale, so the status carries the retry note.
    await app.call("update_settings", { patch: { remote_access: true } });
    const status = await waitFor(async () => {
      const now = (await app.call("remote_status")).ok;
      return now.error ? now : null;
    }, "the remote status");
    assert.deepEqual(status, {
      enabled: true,
      starting: false,
      url: null,
      error: "Tailscale is not installed. Trying again every 15 s.",
    });
    await app.call("update_settings", { patch: { remote_access: false } });
    assert.equal((await app.call("remote_status")).ok.enabled, false);
  });

  it("opens, lists, closes and removes workspaces with their events", async () => {
    const folder = mkdtempSync(join(tmpdir(), "praxle-e2e-project-"));
    try {
      const seen = (await events(app)).length;
      const opened = (await app.call("open_workspace_path", { path: `  ${folder}/  ` })).ok;
      assert.equal(opened.root_path, folder);
      assert.deepEqual((await app.call("list_workspaces")).ok, [opened]);
      assert.deepEqual((await app.call("open_workspaces")).ok, [opened]);
      assert.equal((await app.call("close_workspace", { id: opened.id })).ok, null);
      assert.deepEqual((await app.call("open_workspaces")).ok, []);
      assert.equal((await app.call("remove_workspace", { id: opened.id })).ok, null);
      assert.deepEqual((await app.call("list_workspaces")).ok, []);
      const types = (await eventsAfter(app, seen + 2, "the workspace events")).map((e) => e.type);
      assert.deepEqual(types, ["workspace_removed"]);
      const all = (await events(app)).slice(seen);
      assert.deepEqual(
        all.map((e) => e.type),
        ["workspace_opened", "workspace_closed", "workspace_removed"],
      );
      assert.deepEqual(all[0].workspace, opened);

      assert.deepEqual(await app.call("open_workspace_path", { path: "   " }), {
        error: { code: "invalid_input", message: "enter a folder path" },
      });
      assert.deepEqual(await app.call("open_workspace_path", {}), {
        error:
          "invalid args `path` for command `open_workspace_path`: command open_workspace_path missing required key path",
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it("writes, lists, marks and deletes page error reports", async () => {
    const report = (await app.call("report_ui_error", { message: "boom", detail: "at line 3" })).ok;
    assert.equal(report.kind, "ui");
    assert.match(report.text, /^A Praxle page hit an error\n\nTime: .*\nPraxle: .*\nSystem: linux /);
    assert.deepEqual((await app.call("list_crash_reports")).ok, [report]);
    assert.equal((await app.call("mark_crash_report_seen", { name: report.name })).ok, null);
    const [seen] = (await app.call("list_crash_reports")).ok;
    assert.equal(seen.seen, true);
    assert.deepEqual(await app.call("delete_crash_report", { name: "../praxle.lock" }), {
      error: { code: "invalid_input", message: "not a crash report" },
    });
    assert.deepEqual((await app.call("delete_crash_report", { name: seen.name })).ok, []);
    assert.deepEqual((await app.call("clear_crash_reports")).ok, []);
  });

  it("writes exactly one hang report for a frozen UI thread, closed once it answers", async () => {
    assert.deepEqual(reports("hang"), [], "the rest of the suite froze nothing");
    // Started after the driver's call has returned: while the UI thread is held, only the files
    // are watched.
    await app.session.execute(
      "setTimeout(() => window.__PRAXLE__.invoke('e2e_block_ui', { seconds: 12 }), 200); return true;",
    );
    const [name] = await waitFor(
      () => {
        const found = reports("hang");
        return found.length && readFileSync(join(crashDir(), found[0]), "utf8").includes("responded again")
          ? found
          : null;
      },
      "the hang report's closing line",
      60000,
    );
    assert.deepEqual(reports("hang"), [name]);
    const text = readFileSync(join(crashDir(), name), "utf8");
    const silence = Number(/has not responded for (\d+) seconds, so the window is frozen\./.exec(text)[1]);
    assert.ok(silence >= 10 && silence <= 12, `silence ${silence}`);
    assert.match(
      text,
      /\nDatabase lock: free\nChats and tasks running: 0\n\n\nThe UI thread responded again at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\.\n$/,
    );
  });
});

/** Runs a second copy under its own session bus (so activation cannot reach the first copy). */
function startSecondCopy(dialogLog) {
  const runtime = mkdtempSync(join(tmpdir(), "praxle-e2e-runtime-"));
  const child = spawn("dbus-run-session", ["--", binary], {
    env: {
      ...environment.env,
      DBUS_SESSION_BUS_ADDRESS: "",
      XDG_RUNTIME_DIR: runtime,
      GTK_USE_PORTAL: "0",
      PRAXLE_E2E_DIALOG_LOG: dialogLog,
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true, // a process group of its own: the bus and the app end together
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  let exited = false;
  const ended = new Promise((resolve) =>
    child.on("exit", (code) => {
      exited = true;
      resolve({ code, stderr });
    }),
  );
  const stop = () => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // The group has already ended.
    }
  };
  return { child, ended, stop, exited: () => exited, stderr: () => stderr };
}

async function dialogShown(dialogLog, copy) {
  try {
    return await waitFor(() => {
      if (copy.exited()) throw new Error("the copy ended without a dialog");
      try {
        const [title, text] = readFileSync(dialogLog, "utf8").split("\n");
        return text !== undefined ? { title, text } : null;
      } catch {
        return null;
      }
    }, "the start-up dialog");
  } catch (error) {
    throw new Error(`${error.message}\n${copy.stderr()}`);
  }
}

/** Presses Return in the dialog (again, should a press come before it takes the focus). */
async function closeDialog(title, ended) {
  let closed = false;
  ended.then(() => (closed = true));
  await waitFor(async () => {
    if (closed) return true;
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], {
      env: environment.env,
    });
    const window = stdout.trim().split("\n")[0];
    await run("xdotool", ["windowfocus", "--sync", window], { env: environment.env });
    await run("xdotool", ["key", "--window", window, "Return"], { env: environment.env });
    return Promise.race([ended.then(() => true), new Promise((resolve) => setTimeout(resolve, 500, false))]);
  }, "the dialog to close");
}

describe("start-up failures", () => {
  it("says another copy is running and exits 0", async () => {
    mkdirSync(dataDir, { recursive: true });
    const lock = join(dataDir, "praxle.lock");
    const lockFree = () =>
      run("flock", ["--nonblock", lock, "true"]).then(
        () => true,
        () => false,
      );
    await waitFor(lockFree, "the first copy to let go of the lock");
    const holder = spawn("flock", ["--no-fork", lock, "sleep", "600"], { stdio: "ignore" });
    try {
      await waitFor(async () => !(await lockFree()), "the lock to be held");
      const dialogLog = join(mkdtempSync(join(tmpdir(), "praxle-dialog-")), "dialog");
      const second = startSecondCopy(dialogLog);
      after(second.stop);
      const dialog = await dialogShown(dialogLog, second);
      assert.deepEqual(dialog, {
        title: "Praxle",
        text: `Praxle is already running. Another copy is using its data folder, ${dataDir}.`,
      });
      await closeDialog("Praxle", second.ended);
      const { code, stderr } = await second.ended;
      assert.equal(code, 0, stderr);
    } finally {
      holder.kill("SIGKILL");
    }
  });

  it("cannot open a database from a later build, lets the lock go and exits 1", async () => {
    const lock = join(dataDir, "praxle.lock");
    await waitFor(
      () =>
        run("flock", ["--nonblock", lock, "true"]).then(
          () => true,
          () => false,
        ),
      "a free lock",
    );
    await run("sqlite3", [join(dataDir, "praxle.sqlite"), "PRAGMA user_version = 33"]);
    const dialogLog = join(mkdtempSync(join(tmpdir(), "praxle-dialog-")), "dialog");
    const second = startSecondCopy(dialogLog);
    after(second.stop);
    const dialog = await dialogShown(dialogLog, second);
    assert.equal(dialog.title, "Praxle could not start");
    assert.equal(
      dialog.text,
      `Could not open the database ${join(dataDir, "praxle.sqlite")}: database schema version 33 is newer than this build supports (32)`,
    );
    // While the dialog is open, the lock is free for a new copy.
    await run("flock", ["--nonblock", lock, "true"]);
    await closeDialog("Praxle could not start", second.ended);
    const { code, stderr } = await second.ended;
    assert.equal(code, 1, stderr);
  });
});
