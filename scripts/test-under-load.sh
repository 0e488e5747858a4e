#!/usr/bin/env bash
# Runs the test suites of `make test`'s sanitizer build (the ctest run of build/test: the back-end
# and library tests, the window tests and the front end's Vitest suite) beside busy processes, as
# a loaded laptop or a shared build machine runs them, and prints a line per run and the tally.
#
#   scripts/test-under-load.sh                 # one run of every test beside nproc x 2 busy loops
#   RUNS=5 scripts/test-under-load.sh          # five runs in a row
#   scripts/test-under-load.sh -R 'TeamRun|SkillCommands' --repeat until-fail:20
#
# Arguments go to ctest as they are. BUILD (default build/test, built beforehand with
# `make test-asan` or the same cmake line), JOBS (ctest -j, default nproc), BUSY (busy
# processes, default nproc x 2) and RUNS (default 1) change the run. Every busy process is ended
# by its id when the script ends, however it ends. Not part of CI: it shows the suites hold up
# on a busy machine. Run it under `nice` to leave other work on the machine its priority; the
# busy processes share the script's nice level, so the tests still meet the load.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/test}
jobs=${JOBS:-$(nproc)}
busy=${BUSY:-$(($(nproc) * 2))}
runs=${RUNS:-1}

if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "no tests in $build: build them first (make test-asan)" >&2
    exit 2
fi

busy_pids=()
ctest_pid=
# Ends the busy processes, and a ctest run still going (in a process group of its own, with its
# tests), each by its id.
clean_up() {
    local pid
    if [ -n "$ctest_pid" ]; then
        kill -TERM -- "-$ctest_pid" 2>/dev/null
        wait "$ctest_pid" 2>/dev/null
    fi
    for pid in "${busy_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${busy_pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    busy_pids=()
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < busy; i++)); do
    sh -c 'while :; do :; done' &
    busy_pids+=("$!")
done
echo "$busy busy processes beside ctest -j$jobs in $build, $runs run(s)"

passed=0
logs=$(mktemp -d "${TMPDIR:-/tmp}/praxle-load.XXXXXX")
for ((run = 1; run <= runs; run++)); do
    log="$logs/run-$run.log"
    start=$(date +%s)
    # In the background, so a signal reaches the traps at once rather than after the run.
    (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        exec setsid ctest --output-on-failure --no-tests=error -j "$jobs" "$@") >"$log" 2>&1 &
    ctest_pid=$!
    wait "$ctest_pid"
    status=$?
    ctest_pid=
    took=$(($(date +%s) - start))
    load=$(cut -d' ' -f1 /proc/loadavg)
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        echo "run $run: passed in ${took} s (load $load): $summary"
    else
        echo "run $run: FAILED in ${took} s (load $load): ${summary:-ctest exited with $status}"
        grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)' \
            "$log" | sed 's/^/    /'
    fi
    echo "    log: $log"
done
echo "$passed / $runs runs passed"
[ "$passed" -eq "$runs" ]
