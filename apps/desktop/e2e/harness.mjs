// Runs the real window under Xvfb and a private session bus, driven by WebKitWebDriver.
//
//   const env = await startEnvironment();          // Xvfb (-displayfd) + dbus-daemon + temp home
//   const app = await launchApp(env);              // WebKitWebDriver starts praxle --automation
//   await app.call("e2e_echo", { value: 1 });      // a command through the real bridge
//   await app.session.execute("return document.title");
//   await app.quit(); await env.stop();
//
// The binary is $PRAXLE_BIN (CTest sets it). Every process started here is ended by its id.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "node:test";
import { Session } from "./webdriver.mjs";

export const binary = process.env.PRAXLE_BIN;
// A wait that needs longer than this is stuck, however busy the machine (the C++ tests use the
// same bound); only a real hang reaches it.
const WAIT_LIMIT_MS = 120000;
// How much of the app's own output a failure shows once its session is gone.
const GONE_LOG_CHARS = 6000;

/** The one way a window test waits: until `probe` gives a truthy value, which it resolves to.
 *  `what` names what was awaited; `seen` (optional) describes what was there instead, for the
 *  failure. The limit only guards against a hang. */
export async function waitFor(probe, what, limitMs = WAIT_LIMIT_MS, seen = undefined) {
  const deadline = Date.now() + limitMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      let saw = "";
      if (seen)
        saw = `; saw ${await Promise.resolve()
          .then(seen)
          .catch((error) => `nothing (${error.message})`)}`;
      throw new Error(`gave up waiting for ${what}${lastError ? `: ${lastError.message}` : ""}${saw}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Fills a field the way React sees it (the native value setter, then an input event; a change
 *  event for a select), once the field is on the page, and waits until the value has outlived two
 *  rendered frames. A render still pending when the field is filled (the form mounting, an
 *  earlier change being committed) puts the state's old value back on a busy machine, so the
 *  field is filled again until the value holds. */
export async function setField(session, css, value) {
  await waitFor(
    () =>
      session.executeAsync(
        `const [css, value] = arguments;
         const field = document.querySelector(css);
         if (!field) return false;
         const proto = field instanceof HTMLSelectElement ? HTMLSelectElement.prototype
           : field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
         Object.getOwnPropertyDescriptor(proto, "value").set.call(field, value);
         field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
         await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
         const now = document.querySelector(css);
         return !!now && now.value === value;`,
        css,
        value,
      ),
    `${css} to hold ${JSON.stringify(value)}`,
    WAIT_LIMIT_MS,
    () =>
      session.execute(
        "const f = document.querySelector(arguments[0]); return f ? JSON.stringify(f.value) : 'no such field';",
        css,
      ),
  );
}

/** Waits until the page has settled after a change: the styles it set off have been applied
 *  (two frames) and every finite animation and transition they started has finished. */
export function settled(session) {
  return session.executeAsync(
    `const frames = () => new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
     await frames();
     const running = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
     await Promise.all(running.map((a) => a.finished.catch(() => undefined)));
     await frames();
     return true;`,
  );
}

/** The steps of one story, told in order: after the first failure the rest are skipped, and
 *  `keepPicture` keeps the window as it was (its own failure is ignored). */
export function storySteps(keepPicture) {
  let broken = false;
  return function step(name, body) {
    it(name, async (t) => {
      if (broken) return t.skip("an earlier step failed");
      try {
        await body();
      } catch (error) {
        broken = true;
        await keepPicture().catch(() => {});
        throw error;
      }
    });
  };
}

function readLineFrom(stream, what) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no ${what}`)), WAIT_LIMIT_MS);
    stream.on("data", (chunk) => {
      text += chunk;
      const newline = text.indexOf("\n");
      if (newline >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, newline).trim());
      }
    });
  });
}

const children = new Set();
function track(child) {
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

const STOP_GRACE_MS = 5000;

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), STOP_GRACE_MS);
    child.on("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

export function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Ends a process that is not our child: SIGTERM, then SIGKILL after the grace period. */
async function endProcess(pid) {
  if (!isRunning(pid)) return;
  process.kill(pid, "SIGTERM");
  try {
    await waitFor(() => !isRunning(pid), `process ${pid} to end`, STOP_GRACE_MS);
  } catch {
    if (isRunning(pid)) process.kill(pid, "SIGKILL");
    await waitFor(() => !isRunning(pid), `process ${pid} to be killed`);
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

/**
 * A display, a session bus and an empty home for the app, all private to this test file.
 * `bus: "bare"` gives a bus that starts no service on demand (no keyring, no file manager).
 * Services the bus starts get the temporary home and no display, so a keyring's prompt can
 * never wait for someone on the test's screen.
 */
export async function startEnvironment({ bus: busKind = "session" } = {}) {
  const home = mkdtempSync(join(tmpdir(), "praxle-e2e-"));
  const xvfb = track(
    spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    }),
  );
  const display = `:${await readLineFrom(xvfb.stdio[3], "display number from Xvfb")}`;
  let busConfig = ["--session"];
  if (busKind === "bare") {
    const config = join(home, "bus.conf");
    writeFileSync(
      config,
      `<busconfig><type>session</type><listen>unix:tmpdir=${home}</listen><policy context="default">` +
        `<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`,
    );
    busConfig = [`--config-file=${config}`];
  }
  const bus = track(
    spawn("dbus-daemon", [...busConfig, "--nofork", "--print-address=3"], {
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_RUNTIME_DIR: home,
        XDG_DATA_HOME: join(home, "data"),
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_CACHE_HOME: join(home, "cache"),
        LANG: "C.UTF-8",
      },
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    }),
  );
  const busAddress = await readLineFrom(bus.stdio[3], "address from dbus-daemon");
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: home,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
    GIO_USE_VFS: "local",
    ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
    UBSAN_OPTIONS: "print_stacktrace=1:halt_on_error=1",
  };
  return {
    env,
    home,
    async stop() {
      await stopChild(bus);
      await stopChild(xvfb);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Runs the executable as a plain process (not under the driver) and waits for it to end. */
export function runProcess(args, env, limitMs = WAIT_LIMIT_MS) {
  return new Promise((resolve, reject) => {
    const child = track(spawn(binary, args, { env, stdio: ["ignore", "ignore", "pipe"] }));
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${binary} ${args.join(" ")} did not end`));
    }, limitMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

/**
 * Calls `visit(pid, fields)` for each process of the machine, `fields` being its /proc stat after
 * the name (state, parent, …). A process that ends while it is looked at is left out, whatever
 * `visit` was reading of it.
 */
export function eachProcess(visit) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // pid (comm) state ppid …: the name may hold blanks and parentheses, so read after the last.
      visit(Number(entry), stat.slice(stat.lastIndexOf(")") + 2).split(" "));
    } catch {
      // It ended meanwhile.
    }
  }
}

/** The ids of the running processes whose parent is `pid`. */
function childrenOf(pid) {
  const found = [];
  eachProcess((child, fields) => Number(fields[1]) === pid && found.push(child));
  return found;
}

// WebKitWebDriver picks the port of the app's inspector itself; when another process on the
// machine takes that port first, the app runs without one and the session never starts. Such a
// start is made again with a new driver.
const INSPECTOR_TAKEN = "Failed to start remote inspector server";
const LAUNCH_ATTEMPTS = 3;

/**
 * Starts WebKitWebDriver, which starts the app with --automation (and `args` after it), and waits
 * for its page.
 */
export async function launchApp(environment, { args = [] } = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await launchOnce(environment, args);
    } catch (error) {
      if (!error.inspectorTaken || attempt === LAUNCH_ATTEMPTS) throw error;
    }
  }
}

async function launchOnce(environment, args) {
  const port = await freePort();
  const driver = track(
    spawn("WebKitWebDriver", [`--port=${port}`], {
      env: environment.env,
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  let driverLog = "";
  // The driver's word that the inspector port was taken counts until the session has started.
  let inspectorTaken;
  const taken = new Promise((_, reject) => (inspectorTaken = reject));
  driver.stderr.on("data", (chunk) => {
    driverLog += chunk;
    if (inspectorTaken && driverLog.includes(INSPECTOR_TAKEN)) {
      inspectorTaken(Object.assign(new Error("the app's inspector port was taken"), { inspectorTaken: true }));
    }
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${url}/status`)).ok, "WebKitWebDriver");
  // A start that fails ends the app its driver started, and then the driver, rather than leave
  // either running beside the next start in this environment: a copy left running would take
  // the next one's place as the running copy.
  const creating = Session.create(url, {
    alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } },
  });
  const session = await Promise.race([creating, taken]).catch(async (error) => {
    inspectorTaken = undefined;
    for (const pid of childrenOf(driver.pid)) await endProcess(pid);
    await stopChild(driver);
    error.message += `\nThe app's last output:\n${driverLog.slice(-GONE_LOG_CHARS)}`;
    throw error;
  });
  inspectorTaken = undefined;
  // A session that is gone means the app ended under the test: its error carries the end of
  // what the app wrote (a sanitizer's report or a panic's text lands there).
  const command = session.command.bind(session);
  session.command = (...request) =>
    command(...request).catch((error) => {
      if (error?.value?.error === "invalid session id") {
        error.message += `\nThe app's last output:\n${driverLog.slice(-GONE_LOG_CHARS)}`;
      }
      throw error;
    });
  await waitFor(() => session.execute("return !!(window.__PRAXLE__ && window.__praxleE2E);"), "the page's bridge");
  const call = (command, args = {}) =>
    session.executeAsync(
      `try { return { ok: await window.__PRAXLE__.invoke(arguments[0], arguments[1]) }; }
       catch (error) { return { error }; }`,
      command,
      args,
    );
  const pid = (await call("e2e_pid")).ok;
  return {
    session,
    pid,
    driverLog: () => driverLog,
    /** Calls a command through the page's bridge; resolves { ok } or { error }. */
    call,
    /** Kills the app at once (SIGKILL), as a crash would, then ends the driver. */
    async kill() {
      process.kill(pid, "SIGKILL");
      await waitFor(() => !isRunning(pid), `process ${pid} to die`);
      await session.delete().catch(() => {});
      await stopChild(driver);
    },
    /** Waits for the app to end by itself, as a crash ends it, then ends the driver. */
    async ended(what) {
      await waitFor(() => !isRunning(pid), what);
      await session.delete().catch(() => {});
      await stopChild(driver);
    },
    /** Ends the session, the driver and the app; the next launch then finds no running copy. */
    async quit() {
      await session.delete();
      await stopChild(driver);
      await endProcess(pid);
    },
  };
}
