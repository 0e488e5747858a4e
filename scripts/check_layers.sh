#!/usr/bin/env bash
# Checks the layering of the code (ARCHITECTURE.md): libraries include only libraries below
# them, the back end's core and dispatch include no area, and SQL text appears only in
# libs/storage. Prints every offending line and fails when there is one. Tests and benchmarks
# are not checked.
#
#   scripts/check_layers.sh [root]    (default: the checkout this script is in)
set -uo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root" || exit 2

# The libraries from the bottom up: each may include those before it, never one after it.
# workspace and providers are peers of one level and include neither each other.
order="base platform storage workspace providers git agent discovery github skills"
peers="workspace:providers providers:workspace"

src=apps/desktop/src

# Lines of production C++ sources (outside tests/ folders) that match a pattern, as
# file:line:text.
grep_sources() {
    local pattern=$1
    shift
    grep -rnE --include='*.cpp' --include='*.hpp' --exclude-dir=tests "$pattern" "$@" 2>/dev/null
}

report=$(
    # ---- Libraries ----
    for dir in libs/*/; do
        lib=$(basename "$dir")
        case " $order " in
            *" $lib "*) ;;
            *) echo "libs/$lib: not in the library order of scripts/check_layers.sh; add it there" ;;
        esac
    done
    grep_sources '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' libs |
        awk -v order="$order" -v peers="$peers" '
            BEGIN {
                n = split(order, names, " ")
                for (i = 1; i <= n; i++) rank[names[i]] = i
                m = split(peers, pairs, " ")
                for (i = 1; i <= m; i++) peer[pairs[i]] = 1
            }
            {
                split($0, parts, ":")
                file = parts[1]; line = parts[2]
                split(file, path, "/"); lib = path[2]
                target = $0
                sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
                if (target !~ /^praxle\/[^\/]+\//) {
                    printf "%s:%s: libs/%s includes %s, which is not a library header\n", file, line, lib, target
                    next
                }
                other = target; sub(/^praxle\//, "", other); sub(/\/.*$/, "", other)
                if (other == lib) next
                if (!(other in rank) || rank[other] >= rank[lib] || ((lib ":" other) in peer))
                    printf "%s:%s: libs/%s includes %s, which is not below it\n", file, line, lib, target
            }'

    # ---- The back end ----
    # core/ and dispatch/ are the foundation every area builds on: they include no area.
    # Start-up (core/startup.cpp) is where the program is put together, so it alone includes
    # the areas.
    areas=$(find "$src" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' |
        grep -vxE 'core|dispatch' | paste -sd '|')
    if [[ -n $areas ]]; then
        grep_sources "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($areas)/" "$src/core" \
            "$src/dispatch" | grep -v "^$src/core/startup.cpp:" |
            awk -F: '{ text = $0; sub(/^[^:]*:[^:]*:/, "", text)
                       printf "%s:%s: the foundation includes an area: %s\n", $1, $2, text }'
    fi

    # ---- SQL only in libs/storage ----
    # A string literal that starts with an SQL verb, or that holds the shape of a statement.
    verbs='SELECT|INSERT|UPDATE|DELETE|REPLACE|PRAGMA|WITH|CREATE|ALTER|DROP|BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|VACUUM'
    shape='INSERT([[:space:]]+OR[[:space:]]+[A-Z]+)?[[:space:]]+INTO|DELETE[[:space:]]+FROM|SELECT[[:space:]].*[[:space:]]FROM[[:space:]]|UPDATE[[:space:]]+[a-z_]+[[:space:]]+SET[[:space:]]|ON[[:space:]]+CONFLICT'
    sql_dirs=("$src")
    for dir in libs/*/; do
        [[ $(basename "$dir") == storage ]] || sql_dirs+=("${dir%/}")
    done
    grep_sources "\"($verbs)([[:space:]]|\\(|\"|\$)|\"[^\"]*($shape)" "${sql_dirs[@]}" |
        awk '{ text = $0; sub(/^[^:]*:[^:]*:/, "", text)
               if (text ~ /^[[:space:]]*\/\//) next
               sub(/^[[:space:]]+/, "", text)
               split($0, parts, ":")
               printf "%s:%s: SQL outside libs/storage: %s\n", parts[1], parts[2], text }'
)

if [[ -n $report ]]; then
    printf '%s\n' "$report"
    echo "check_layers: $(wc -l <<<"$report") problem(s); see ARCHITECTURE.md for the rules"
    exit 1
fi
echo "check_layers: the layers hold"
