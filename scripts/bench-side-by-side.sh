#!/usr/bin/env bash
# Runs one set of performance figures on two Release bench builds in the same minutes and prints
# them side by side as one markdown table: each figure's median and range in either build and
# the new build's median over the base build's.
#
#   scripts/bench-side-by-side.sh BASE_BENCH_DIR NEW_BENCH_DIR [RUNS]
#
# A bench build is the build folder of `make bench` (cmake -DCMAKE_BUILD_TYPE=Release
# -DPRAXLE_TESTS=OFF -DPRAXLE_BENCH=ON, the front end included), e.g. build/bench of two trees.
# RUNS (default 3) rounds; each round runs every step once in either build, base first in even
# rounds and new first in odd ones, so a drift of the machine falls on both alike:
#   - search, measured here: praxle_search_once of each build, one search per fresh process
#     (the first call a program makes), on trees of UTF-8 text made from the system's
#     translations (Greek, Japanese, mixed scripts) and on /usr/share in place, against rg's
#     spawn to exit on the same tree (one thread for the text trees, rg's own threads for
#     /usr/share); the call's own time and spawn to exit; the builds' answers must agree.
#     (praxle_bench's search benchmarks build and check their trees in every process, which
#     takes minutes; they are left out.)
#   - praxle_bench of each build with a filter: git_log (50) against bare git log, run_command
#     true against a bare spawn, the unsandboxed and sandboxed runs of true beside bwrap alone,
#     and start-up to first answer, first paint and usable window against the floor program.
#     A figure there is that benchmark's own median of its internal runs.
#   - idle CPU and memory, measured here: each build's executable on a private Xvfb and session
#     bus, on Home (a model server online beside it) with animations on and with reduced motion,
#     and on a workspace's chat page; CPU of the main and the web process from 10 to 20 s after
#     the start, and their resident memory at 20 s; beside it each build's floor program (a bare
#     WebKitGTK window). The windows of one round run at the same time, each on its own data
#     folder, so both builds see the same load.
# Fails before running anything, naming them, when a benchmark or program is missing in either
# build; a figure a run did not produce is listed under the table. With RUNS=3 it takes about
# ten minutes. The machine's load average is printed with the table: figures taken on a busy
# machine compare only with each other.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BASE_BENCH_DIR NEW_BENCH_DIR [RUNS]" >&2
    exit 2
fi
exec python3 - "$@" <<'PYTHON'
import json, os, re, select, shutil, signal, statistics, subprocess, sys, tempfile, time

base_dir, new_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
if runs < 1:
    sys.exit("RUNS must be at least 1")
BUILDS = ("base", "new")
DIRS = {"base": base_dir, "new": new_dir}

# The programs each build must have.
PROGRAMS = {
    "bench": "bench/praxle_bench",
    "app": "apps/desktop/praxle",
    "floor": "bench/praxle_startup_floor",
    "model server": "tests/support/praxle_fake_model_serve",
    "search once": "bench/praxle_search_once",
}

# The harness steps: a filter for praxle_bench, the benchmarks it must hold, and the figures
# taken from its table (the figure's name as the table prints it; with a reference, its ratio
# to the reference gets a row too).
STEPS = [
    {
        "name": "git_log and run_command",
        # The spawn benchmarks' own time is small: without a bound they run for seconds.
        "options": ["--benchmark_min_time=0.1"],
        "benchmarks": ["BM_GitLog50Figure", "BM_RunCommandTrueFigure", "BM_TrueUnsandboxed",
                       "BM_TrueSandboxed/0", "BM_TrueSandboxed/1", "BM_TrueInBareBwrap"],
        "figures": [
            ("git_log (50) on a small repository, warm", True),
            ("run_command true in a repository, unchanged configuration", True),
            ("BM_TrueUnsandboxed", False),
            ("BM_TrueSandboxed/0", False),
            ("BM_TrueSandboxed/1", False),
            ("BM_TrueInBareBwrap", False),
        ],
    },
    {
        "name": "start-up",
        "benchmarks": ["BM_WindowStartup"],
        "figures": [
            ("start-up to first back-end answer (cold)", True),
            ("start-up to first back-end answer (warm)", True),
            ("start-up to first paint (cold)", True),
            ("start-up to first paint (warm)", True),
            ("start-up to usable window (cold)", False),
            ("start-up to usable window (warm)", False),
        ],
    },
]

# Searches in a fresh process each (the first call a program makes), on trees of UTF-8 text made
# from the system's translations and on /usr/share in place: name, tree, query, regex, and the
# rg run the figure is held against (one thread, or rg's own threads).
SEARCHES = [
    ("Greek text, mixed-case query", "greek", "ΑντιστροφΉ", False, "rg -j1"),
    ("Greek text, \\w expression", "greek", "Αντιστροφ\\w+ \\w+", True, "rg -j1"),
    ("Japanese text", "japanese", "アシスタント", False, "rg -j1"),
    ("mixed scripts, mixed-case query", "mixed", "Verzeichnis Nicht", False, "rg -j1"),
    ("/usr/share", "/usr/share", "posix_spawnattr_setsigmask", False, "rg"),
]
SEARCH_REPEATS = 5  # of each search per round and build; the round's figure is their median
RG = ["rg", "--no-config", "-i", "--hidden", "--no-require-git", "--max-filesize", "1M", "-n",
      "--no-heading", "--with-filename", "--null", "--color", "never"]

IDLE_CASES = [  # name, workspace with a chat open, reduced motion
    ("Home, animations on", False, False),
    ("Home, reduced motion", False, True),
    ("chat page, animations on", True, False),
]
IDLE_FROM, IDLE_TO = 10.0, 20.0


def path_of(build, program):
    return os.path.join(DIRS[build], PROGRAMS[program])


# Google Benchmark lists a benchmark with its settings after its name
# ("BM_SearchLiteral/iterations:11/manual_time"); arguments ("/0") are part of the name.
SETTINGS = r"(/(iterations|manual_time|real_time|min_time|min_warmup_time|repeats|threads)[^/]*)*"


def is_named(listed, name):
    return re.fullmatch(re.escape(name) + SETTINGS, listed) is not None


def check_builds():
    problems = []
    listed = {}
    for build in BUILDS:
        for program in PROGRAMS:
            if not os.access(path_of(build, program), os.X_OK):
                problems.append(f"{build} build ({DIRS[build]}): no {PROGRAMS[program]}")
        if os.access(path_of(build, "bench"), os.X_OK):
            out = subprocess.run([path_of(build, "bench"), "--benchmark_list_tests=true"],
                                 capture_output=True, text=True, check=False).stdout
            listed[build] = set(out.split())
    for step in STEPS:
        for name in step["benchmarks"]:
            for build in listed:
                if not any(is_named(l, name) for l in listed[build]):
                    problems.append(f"{build} build ({DIRS[build]}): no benchmark {name}")
    if problems:
        print("cannot compare the two builds:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        sys.exit(1)


NUMBER = re.compile(r"^-?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$")


def parse_table(text):
    """The rows of praxle_bench's closing table: name -> (value, unit, reference value)."""
    rows = {}
    lines = text.splitlines()
    start = None
    for i, line in enumerate(lines):
        if line.startswith("figure ") and "| reference" in line:
            start = i + 2  # after the header and its rule
    if start is None:
        return rows
    for line in lines[start:]:
        parts = line.split(" | ")
        if len(parts) < 4:
            continue
        head = parts[0].split()
        if len(head) >= 2 and NUMBER.match(head[-1]):
            value, unit, what = float(head[-1]), "", " ".join(head[:-1])
        elif len(head) >= 3 and NUMBER.match(head[-2]):
            value, unit, what = float(head[-2]), head[-1], " ".join(head[:-2])
        else:
            continue
        ref = parts[1].split()
        if ref and NUMBER.match(ref[-1]):
            rows[what] = (value, unit, float(ref[-1]), " ".join(ref[:-1]))
        else:
            rows[what] = (value, unit, None, "")
    return rows


def bench_step(build, step, log):
    pattern = "^(" + "|".join(re.escape(b) for b in step["benchmarks"]) + ")" + SETTINGS + "$"
    cmd = [path_of(build, "bench"), "--benchmark_filter=" + pattern] + step.get("options", [])
    started = time.monotonic()
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    log.write(f"==== {build}: {step['name']} (exit {done.returncode}, "
              f"{time.monotonic() - started:.0f} s)\n{done.stdout}\n{done.stderr}\n")
    log.flush()
    return parse_table(done.stdout)


# ---- search in fresh processes ----

def catalogue_text(data):
    """The translated strings of a message catalogue (.mo), one a line; empty when not one."""
    if len(data) < 20:
        return ""
    for byteorder in ("little", "big"):
        if int.from_bytes(data[0:4], byteorder) == 0x950412DE:
            break
    else:
        return ""
    word = lambda at: int.from_bytes(data[at:at + 4], byteorder) if at + 4 <= len(data) else 0
    count, table = word(8), word(16)
    out = []
    for i in range(count):
        length, offset = word(table + 8 * i), word(table + 8 * i + 4)
        if offset > len(data) or length > len(data) - offset:
            break
        out.append(data[offset:offset + length].replace(b"\0", b"\n"))
    return b"".join(m + b"\n" for m in out)


def write_catalogues(to, languages, copies):
    for language in languages:
        folder = os.path.join("/usr/share/locale", language, "LC_MESSAGES")
        try:
            files = sorted(f for f in os.listdir(folder) if f.endswith(".mo"))
        except OSError:
            continue
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                text = catalogue_text(f.read())
            if not text:
                continue
            for copy in range(1, copies + 1):
                sub = language if copies == 1 else f"c{copy}"
                os.makedirs(os.path.join(to, sub), exist_ok=True)
                with open(os.path.join(to, sub, name[:-3] + ".txt"), "wb") as f:
                    f.write(text)


def make_text_trees(base):
    trees = {"greek": os.path.join(base, "greek"), "japanese": os.path.join(base, "japanese"),
             "mixed": os.path.join(base, "mixed")}
    write_catalogues(trees["greek"], ["el"], 8)
    write_catalogues(trees["japanese"], ["ja"], 8)
    write_catalogues(trees["mixed"], ["el", "ja", "ru", "zh_CN", "ko", "uk", "de", "fr"], 1)
    return trees


def timed(cmd):
    started = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return (time.monotonic() - started) * 1000, done.returncode, done.stdout.decode()


def search_round(builds, trees, values, notes):
    for what, tree, query, regex, reference in SEARCHES:
        root = trees.get(tree, tree)
        spawn = {b: [] for b in BUILDS}
        call = {b: [] for b in BUILDS}
        answers = {b: set() for b in BUILDS}
        rg = []
        rg_cmd = RG + (["-j1"] if reference == "rg -j1" else []) + \
            ([] if regex else ["-F"]) + ["-e", query, root]
        for _ in range(SEARCH_REPEATS):
            for build in builds:
                ms, code, out = timed([path_of(build, "search once"), "--count"] +
                                      (["--regex"] if regex else []) + [root, query])
                found = re.search(r"call_ms ([0-9.]+)", out)
                if code != 0 or not found:
                    notes.append(f"{build}: search {what} failed (exit {code}): {out[-200:]}")
                    continue
                spawn[build].append(ms)
                call[build].append(float(found.group(1)))
                answers[build].add(out[:found.start()].strip())
            rg.append(timed(rg_cmd)[0])
        if answers["base"] and answers["new"] and answers["base"] != answers["new"]:
            notes.append(f"search {what}: the builds answer differently: base "
                         f"{sorted(answers['base'])}, new {sorted(answers['new'])}")
        reference_ms = statistics.median(rg)
        references[f"search, first call in a fresh process, {what}"] = reference + \
            ", spawn to exit"
        references[f"search, fresh process spawn to exit, {what}"] = reference + \
            ", spawn to exit"
        for build in BUILDS:
            if not spawn[build]:
                continue
            for figure, times in ((f"search, first call in a fresh process, {what}", call),
                                  (f"search, fresh process spawn to exit, {what}", spawn)):
                m = statistics.median(times[build])
                values.setdefault(figure + " (ms)", {}).setdefault(build, []).append(m)
                values.setdefault(ratio_label(figure), {}).setdefault(build, []) \
                      .append(m / reference_ms)


# ---- idle CPU and memory, measured from outside ----

def read_stat(pid):
    """CPU seconds (user + system) and resident MB of a process, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 2:].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = int(fields[21]) * os.sysconf("SC_PAGE_SIZE") / 1048576.0
    return cpu, rss


def web_child(pid):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if int(rest[1]) == pid and "(WebKitWebProces" in stat:
            return int(entry)
    return None


def start_bus():
    """A session bus of its own: the app is one instance per bus, and the windows of a round
    run at the same time."""
    r, w = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"],
                           pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    address = read_line(r, 20, "the session bus address")
    os.close(r)
    return bus, address


class Session:
    """Xvfb, for every window of the run."""

    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten",
                                      "tcp", "-screen", "0", "1600x1000x24"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.display = ":" + read_line(r, 20, "Xvfb's display number")
        os.close(r)

    def env(self, home, bus_address):
        return {
            "HOME": home, "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": bus_address,
            "XDG_DATA_HOME": home + "/data", "XDG_CACHE_HOME": home + "/cache",
            "XDG_CONFIG_HOME": home + "/config", "XDG_RUNTIME_DIR": home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
            "GIO_USE_VFS": "local",
        }

    def close(self):
        end(self.xvfb)


def read_line(fd, limit, what):
    data = b""
    deadline = time.monotonic() + limit
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            sys.exit(f"gave up waiting {limit} s for {what}; read {data!r}")
        chunk = os.read(fd, 4096)
        if not chunk:
            sys.exit(f"no {what}: the program ended; read {data!r}")
        data += chunk
    return data.split(b"\n")[0].decode().strip()


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


PROBE_HEADER = """(() => {
  "use strict";
  const bridge = window.__PRAXLE__;
  if (!bridge) return;
  const mark = (name, agoMs = 0) => bridge.invoke("bench|mark", { name, ago_ms: agoMs });
  const quit = () => bridge.invoke("bench|quit", {});
"""
SET_UP_PROBE = """
  const config = @CONFIG@;
  const call = (name, args) => bridge.invoke(name, args);
  new Promise((resolve) => {
    const look = () => document.querySelector(".shell") && resolve();
    new MutationObserver(look).observe(document, { childList: true, subtree: true });
  }).then(async () => {
    const provider = await call("create_provider", {
      input: { name: "Fake", kind: "open_ai_compatible", base_url: config.base, api_key: null,
               allow_public: false },
    });
    if (config.workspace) {
      const workspace = await call("open_workspace_path", { path: config.workspace });
      await call("create_session", {
        workspaceId: workspace.id, providerId: provider.id, modelId: "fake-model", mode: "chat",
        access: "none", skills: [],
      });
    }
    await mark("set-up");
    await quit();
  }).catch((error) => mark("failed-" + String(error && error.message || error).replace(/\\W+/g, "-")));
"""
IDLE_PROBE = """
  if (matchMedia("(prefers-reduced-motion: reduce)").matches) mark("reduced-motion");
"""


class Window:
    """One start of a build's executable on `home` with a probe; its marks are read from its
    standard error ("bench <name> <ns>")."""

    def __init__(self, session, build, home, probe, reduced=False):
        path = os.path.join(home, "probe.js")
        with open(path, "w") as f:
            f.write(PROBE_HEADER + probe + "\n})();\n")
        if reduced:
            os.makedirs(os.path.join(home, "config/gtk-3.0"), exist_ok=True)
            with open(os.path.join(home, "config/gtk-3.0/settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-enable-animations=false\n")
        self.log = open(os.path.join(home, "window.log"), "w+")
        self.bus, address = start_bus()
        self.started = time.monotonic()
        self.process = subprocess.Popen([path_of(build, "app"), "--bench-probe=" + path],
                                        env=session.env(home, address), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log)

    def marks(self):
        self.log.flush()
        self.log.seek(0)
        return {line.split()[1] for line in self.log.read().splitlines()
                if line.startswith("bench ") and len(line.split()) >= 3}

    def output(self):
        self.log.seek(0)
        return self.log.read()[-3000:]

    def close(self):
        end(self.process)
        end(self.bus)
        self.log.close()


def set_up(session, build, home, base_url, workspace):
    if workspace:
        os.makedirs(workspace, exist_ok=True)
    probe = SET_UP_PROBE.replace("@CONFIG@", json.dumps({"base": base_url,
                                                        "workspace": workspace or ""}))
    return Window(session, build, home, probe)


def wait_set_up(window, limit=90):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        marks = window.marks()
        if any(m.startswith("failed-") for m in marks):
            break
        if window.process.poll() is not None:
            if "set-up" in marks:
                window.close()
                return True
            break
        time.sleep(0.2)
    print(f"setting up the app failed (marks {sorted(window.marks())}):\n{window.output()}",
          file=sys.stderr)
    window.close()
    return False


class Floor:
    """A build's floor program left open: a bare WebKitGTK window."""

    def __init__(self, session, build, home):
        self.bus, address = start_bus()
        self.started = time.monotonic()
        self.process = subprocess.Popen([path_of(build, "floor")],
                                        env=dict(session.env(home, address),
                                                 PRAXLE_FLOOR_STAY="1"),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def marks(self):
        return set()

    def close(self):
        end(self.process)
        end(self.bus)


def idle_round(session, homes, values, notes):
    """All windows of one round at once: each build's app on each case, and each floor."""
    running = []  # (case, build, process, started, window or floor, reduced motion)
    try:
        for build in BUILDS:
            for name, _, reduced in IDLE_CASES:
                if homes.get((build, name)) is None:
                    continue
                w = Window(session, build, homes[(build, name)], IDLE_PROBE, reduced)
                running.append((name, build, w.process, w.started, w, reduced))
            floor_home = tempfile.mkdtemp(prefix="praxle-bench-floor-", dir=workdir)
            f = Floor(session, build, floor_home)
            running.append(("floor program (bare window)", build, f.process, f.started, f, False))
        first = {}
        time.sleep(max(0.0, min(r[3] for r in running) + IDLE_FROM - time.monotonic()))
        for i, (name, build, p, started, w, reduced) in enumerate(running):
            time.sleep(max(0.0, started + IDLE_FROM - time.monotonic()))
            web = web_child(p.pid)
            first[i] = (web, read_stat(p.pid), read_stat(web) if web else None)
        for i, (name, build, p, started, w, reduced) in enumerate(running):
            time.sleep(max(0.0, started + IDLE_TO - time.monotonic()))
            web, main0, web0 = first[i]
            main1, web1 = read_stat(p.pid), read_stat(web) if web else None
            if not (main0 and main1 and web0 and web1):
                notes.append(f"{build}: {name}: a process was gone at 20 s (web process "
                             f"{web}); this round's idle figures for it are left out")
                continue
            span = IDLE_TO - IDLE_FROM
            main_cpu = (main1[0] - main0[0]) * 100 / span
            web_cpu = (web1[0] - web0[0]) * 100 / span
            add = lambda what, v: values.setdefault(what, {}).setdefault(build, []).append(v)
            add(f"idle CPU 10-20 s, {name}: main + web (% of one core)", main_cpu + web_cpu)
            add(f"idle CPU 10-20 s, {name}: main process (%)", main_cpu)
            add(f"idle CPU 10-20 s, {name}: web process (%)", web_cpu)
            add(f"resident memory at 20 s, {name}: main process (MB)", main1[1])
            add(f"resident memory at 20 s, {name}: web process (MB)", web1[1])
            if not isinstance(w, Floor):
                if reduced and "reduced-motion" not in w.marks():
                    notes.append(f"{build}: {name}: the page did not see reduced motion")
    finally:
        for r in running:
            r[4].close()


def median_range(vs):
    return statistics.median(vs), min(vs), max(vs)


def fmt(v):
    a = abs(v)
    if a >= 100:
        return f"{v:,.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


# An interrupted run still ends what it started (the finally clauses below).
signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
check_builds()
workdir = tempfile.mkdtemp(prefix="praxle-side-by-side-", dir=os.path.expanduser("~"))
log_path = os.path.join(workdir, "bench.log")
log = open(log_path, "w")
print(f"base {base_dir}\nnew  {new_dir}\n{runs} rounds; the benchmarks' output goes to "
      f"{log_path}", file=sys.stderr)
values = {}  # figure -> build -> [values]
references = {}  # figure -> what it is held against


def ratio_label(what):
    return f"{what} ÷ {references.get(what, 'its reference')} (×)"


notes = []
load_before = os.getloadavg()
began = time.monotonic()

session = Session()
servers = {}
try:
    trees = make_text_trees(os.path.join(workdir, "praxle-bench-text"))
    # One model server per build, as the app's Home shows one online beside it.
    homes = {}
    for build in BUILDS:
        p = subprocess.Popen([path_of(build, "model server"), "--flavour", "openai"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        servers[build] = p
        port = read_line(p.stdout.fileno(), 20, "the model server's port").split()[-1]
        url = f"http://127.0.0.1:{port}/v1"
        setups = []
        for name, workspace, _ in IDLE_CASES:
            home = tempfile.mkdtemp(prefix="praxle-bench-idle-", dir=workdir)
            project = os.path.join(home, "project") if workspace else None
            setups.append((name, home, set_up(session, build, home, url, project)))
        for name, home, window in setups:
            if wait_set_up(window):
                homes[(build, name)] = home
            else:
                notes.append(f"{build}: {name}: the set-up failed; its idle figures are skipped")
    for r in range(runs):
        builds = BUILDS if r % 2 == 0 else tuple(reversed(BUILDS))
        for step in STEPS:
            for build in builds:
                print(f"round {r + 1}/{runs}: {step['name']}, {build}", file=sys.stderr)
                table = bench_step(build, step, log)
                for what, has_ref in step["figures"]:
                    key = next((k for k in table if k == what or is_named(k, what)), None)
                    if key is None:
                        notes.append(f"{build}, round {r + 1}: no figure \"{what}\" "
                                     f"(see {log_path})")
                        continue
                    value, unit, ref, ref_name = table[key]
                    label = f"{what} ({unit})" if unit else what
                    values.setdefault(label, {}).setdefault(build, []).append(value)
                    if has_ref and ref:
                        references[what] = ref_name
                        values.setdefault(ratio_label(what), {}) \
                              .setdefault(build, []).append(value / ref)
        print(f"round {r + 1}/{runs}: search in fresh processes", file=sys.stderr)
        search_round(builds, trees, values, notes)
        print(f"round {r + 1}/{runs}: idle CPU and memory, both builds at once", file=sys.stderr)
        idle_round(session, homes, values, notes)
finally:
    for p in servers.values():
        p.stdin.close()
        end(p)
    session.close()
    log.close()
    # The data folders of the windows; the benchmarks' output stays.
    for entry in os.listdir(workdir):
        if entry.startswith("praxle-bench-"):
            shutil.rmtree(os.path.join(workdir, entry), ignore_errors=True)

# Rows in the order of the steps, each figure's ratio row after it.
rows = []
for what, *_ in SEARCHES:
    for figure in (f"search, first call in a fresh process, {what}",
                   f"search, fresh process spawn to exit, {what}"):
        rows += [figure + " (ms)", ratio_label(figure)]
for step in STEPS:
    for what, has_ref in step["figures"]:
        rows += [k for k in values if k == what or k.startswith(what + " (")]
        if has_ref:
            rows.append(ratio_label(what))
rows += [k for k in values if k.startswith("idle CPU")]
rows += [k for k in values if k.startswith("resident memory")]
seen = set()
print()
print(f"{runs} rounds, base and new alternating, {time.monotonic() - began:.0f} s; "
      f"load average {load_before[0]:.1f} at the start, {os.getloadavg()[0]:.1f} at the end "
      f"({os.cpu_count()} cores)")
print()
print("| figure | base: median (min–max) | new: median (min–max) | new ÷ base |")
print("|---|---|---|---|")
missing = False
for k in rows:
    if k in seen or k not in values:
        continue
    seen.add(k)
    cells = []
    for build in BUILDS:
        vs = values[k].get(build)
        if not vs:
            cells.append("—")
            missing = True
            continue
        m, lo, hi = median_range(vs)
        cells.append(f"{fmt(m)} ({fmt(lo)}–{fmt(hi)})")
    b, n = values[k].get("base"), values[k].get("new")
    ratio = f"{statistics.median(n) / statistics.median(b):.2f}" \
        if b and n and statistics.median(b) else "—"
    print(f"| {k} | {cells[0]} | {cells[1]} | {ratio} |")
for step in STEPS:
    for what, _ in step["figures"]:
        if not any(k == what or k.startswith(what + " (") for k in values):
            print(f"| {what} | — | — | — |")
            missing = True
if notes:
    print()
    for n in notes:
        print("- " + n)
print(f"\nThe benchmarks' own output: {log_path}")
sys.exit(1 if missing else 0)
PYTHON
