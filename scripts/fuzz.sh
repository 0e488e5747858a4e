#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build one after another and fails when any of them finds
# something. Each target's whole libFuzzer log goes to BUILD/logs/NAME.log; the terminal gets one
# line per target and, for a finding, the end of its report and the input that caused it.
#
#   scripts/fuzz.sh BUILD NAME:SECONDS:SEEDS[:DICT] ...
#
# SECONDS is each target's share of the run; FUZZ_SECONDS, when set, gives every target that many
# instead. Corpora grow in BUILD/corpus/NAME, findings land in BUILD/findings/NAME/.
set -uo pipefail
cd "$(dirname "$0")/.."

build=$1
shift
mkdir -p "$build/logs" "$build/corpus" "$build/findings"
failed=()
for spec in "$@"; do
    IFS=: read -r name seconds seeds dict <<<"$spec"
    [[ -n ${FUZZ_SECONDS:-} ]] && seconds=$FUZZ_SECONDS
    corpus=$build/corpus/$name
    findings=$build/findings/$name
    log=$build/logs/$name.log
    rm -rf "$findings"  # only this run's findings are shown
    mkdir -p "$corpus" "$findings"
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048
          -print_final_stats=1 -artifact_prefix="$findings/")
    [[ -n $dict ]] && args+=(-dict="$dict")
    "$build/$name" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    features=$(grep -o 'ft: [0-9]*' "$log" | tail -1)
    echo "fuzz: $name ${seconds}s: ${runs:-?} runs, ${features:-ft: ?}, exit $status"
    if ((status != 0)); then
        failed+=("$name")
        echo "---- $name found something (whole log: $log) ----"
        grep -v -E '^#[0-9]+|^\s+NEW_FUNC|Uses: [0-9]+' "$log" | tail -n 40
        for input in "$findings"/*; do
            [[ -f $input ]] || continue
            echo "input $input (base64): $(base64 -w0 "$input")"
        done
        echo "---- end of $name ----"
    fi
done
if ((${#failed[@]})); then
    echo "fuzz: findings in ${failed[*]}"
    exit 1
fi
echo "fuzz: no findings"
