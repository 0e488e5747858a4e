#!/usr/bin/env bash
# Checks the layering of the code (ARCHITECTURE.md): libraries include only libraries below
# them, the back end's core and dispatch include no area, an area includes only areas below it
# and no two areas include each other by any path, includes are never relative, SQL text
# appears only in libs/storage, and the access rule of plan approval is written only once. Prints every offending line and fails when there is one.
# Tests are not checked; benchmarks are, except those named below that build their databases
# directly, as tests do.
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

# The back end's areas from the top down, one level a line: an area includes areas of the levels
# below its own, never one of its own level or above. core and dispatch, the foundation, lie
# below every level (see below). Levels of areas that have no folder yet are kept for them.
area_levels=(
    "chat queue team"
    "reply"
    "context"
    "github"
    "git settings diagnostics compat discovery skills"
    "workers"
    "providers workspaces remote"
)

# The one file that spells out the access rule of plan approval.
rule_home=libs/agent/src/approval.cpp

# Benchmarks that fill their databases with SQL of their own, as test fixtures do.
sql_fixtures="bench/storage_bench.cpp bench/turn_history_bench.cpp bench/queue_bench.cpp"

# Lines of production C++ sources (outside tests/ folders) that match a pattern, as
# file:line:text.
grep_sources() {
    local pattern=$1
    shift
    grep -rnE --include='*.cpp' --include='*.hpp' --exclude-dir=tests "$pattern" "$@" 2>/dev/null
}

# An include line, with the header named in quotes or in angle brackets.
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*'

report=$(
    # ---- Libraries ----
    for dir in libs/*/; do
        lib=$(basename "$dir")
        case " $order " in
            *" $lib "*) ;;
            *) echo "libs/$lib: not in the library order of scripts/check_layers.sh; add it there" ;;
        esac
    done
    # Quoted headers with a folder, and the library headers in angle brackets (other angle
    # brackets name the system's and the third parties' headers).
    grep_sources "$include(\"[^\"]*/|<praxle/)" libs |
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
                sub(/^[^:]*:[^:]*:[^"<]*["<]/, "", target); sub(/[">].*$/, "", target)
                if (target !~ /^praxle\/[^\/]+\//) {
                    printf "%s:%s: libs/%s includes %s, which is not a library header\n", file, line, lib, target
                    next
                }
                other = target; sub(/^praxle\//, "", other); sub(/\/.*$/, "", other)
                if (other == lib) next
                if (!(other in rank) || rank[other] >= rank[lib] || ((lib ":" other) in peer))
                    printf "%s:%s: libs/%s includes %s, which is not below it\n", file, line, lib, target
            }'

    # ---- Relative includes ----
    # Headers are named from an include root (praxle/<lib>/… in libraries, area/file.hpp in the
    # back end), so a path that climbs out of its folder would slip past the rules here.
    grep_sources "$include[\"<](\\.\\.?/|[^\">]*/\\.\\./)" libs "$src" apps/desktop/shell |
        awk '{ text = $0; sub(/^[^:]*:[^:]*:/, "", text); sub(/^[[:space:]]+/, "", text)
               split($0, parts, ":")
               printf "%s:%s: a relative include, name the header from its include root: %s\n", parts[1], parts[2], text }'

    # ---- The back end ----
    # core/ and dispatch/ are the foundation every area builds on: they include no area.
    # Start-up (core/startup.cpp) is where the program is put together, so it alone includes
    # the areas.
    areas=$(find "$src" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' |
        grep -vxE 'core|dispatch' | paste -sd '|')
    if [[ -n $areas ]]; then
        grep_sources "$include[\"<]($areas)/" "$src/core" "$src/dispatch" |
            grep -v "^$src/core/startup.cpp:" |
            awk -F: '{ text = $0; sub(/^[^:]*:[^:]*:/, "", text)
                       printf "%s:%s: the foundation includes an area: %s\n", $1, $2, text }'
    fi

    # ---- The areas' order ----
    # Every include of one area's header by another is checked against the levels (the
    # foundation's own includes are checked above), and the includes between areas must form no
    # cycle, which the order alone misses while an area is not in it yet. Start-up is exempt, as
    # above.
    for dir in "$src"/*/; do
        area=$(basename "$dir")
        case " ${area_levels[*]} core dispatch " in
            *" $area "*) ;;
            *) echo "$src/$area: not in the area order of scripts/check_layers.sh; add it there" ;;
        esac
    done
    grep_sources "$include\"[a-z_]+/" "$src" |
        grep -v "^$src/core/startup.cpp:" |
        awk -v src="$src" -v levels="$(printf '%s\n' "${area_levels[@]}")" '
            BEGIN {
                n = split(levels, rows, "\n")
                for (i = 1; i <= n; i++) {
                    m = split(rows[i], names, " ")
                    for (j = 1; j <= m; j++) level[names[j]] = i
                }
                level["core"] = level["dispatch"] = n + 1
            }
            {
                split($0, parts, ":")
                file = parts[1]; line = parts[2]
                rest = substr(file, length(src) + 2)
                if (rest !~ /\//) next
                area = rest; sub(/\/.*$/, "", area)
                target = $0
                sub(/^[^:]*:[^:]*:[^"]*"/, "", target); sub(/".*$/, "", target)
                other = target; sub(/\/.*$/, "", other)
                if (other == area || other == "praxle") next
                mine = (area in level) ? level[area] : 0
                theirs = (other in level) ? level[other] : 0
                # The foundation is one part: core and dispatch include each other.
                if (mine == n + 1 && theirs == n + 1) next
                if (mine && mine <= n && theirs && theirs <= mine)
                    printf "%s:%s: the area %s includes %s, which is not below it\n", file, line, area, target
                if (!((area, other) in edge)) {
                    edge[area, other] = file ":" line
                    out[area] = out[area] " " other
                    nodes[area] = nodes[other] = 1
                }
            }
            # Each cycle once: for every area a shortest cycle through it, printed only from the
            # area on it that is first by name, with an include that makes each step.
            END {
                for (a in nodes) {
                    delete seen; delete from
                    queue[1] = a; head = 1; tail = 1; seen[a] = 1; found = 0
                    while (head <= tail && !found) {
                        x = queue[head++]
                        k = split(out[x], next_areas, " ")
                        for (i = 1; i <= k; i++) {
                            y = next_areas[i]
                            if (y == a) { last = x; found = 1; break }
                            if (!(y in seen)) { seen[y] = 1; from[y] = x; queue[++tail] = y }
                        }
                    }
                    if (!found) continue
                    # The path a -> ... -> last -> a, and the group it lies in.
                    path = ""; hops = ""
                    for (x = last; x != a; x = from[x]) path = x " " path
                    path = a " " path
                    k = split(path, steps, " ")
                    first = a
                    for (i = 1; i <= k; i++) if (steps[i] < first) first = steps[i]
                    if (first != a) continue
                    text = a
                    for (i = 1; i <= k; i++) {
                        to = (i < k) ? steps[i + 1] : a
                        text = text " -> " to
                        hops = hops (i > 1 ? ", " : "") edge[steps[i], to]
                    }
                    printf "%s: the areas include each other: %s (%s)\n", src, text, hops
                }
            }'

    # ---- One access rule ----
    # "Plan approval with any access above none plans as ask" is agent::planning_access alone:
    # a condition naming plan approval and no access, with ask within the two lines after it, is
    # a copy of it.
    grep_sources 'Approval::Plan' libs "$src" apps/desktop/shell | cut -d: -f1 | sort -u |
        grep -vx "$rule_home" |
        xargs -r awk '
            FNR == 1 { delete held }
            {
                held[FNR] = $0
                for (back = 0; back <= 2; back++) {
                    at = FNR - back
                    if (!(at in held)) continue
                    cond = held[at]
                    if (cond ~ /Approval::Plan/ && cond ~ /Access::None/ && $0 ~ /Access::Ask/) {
                        text = cond; sub(/^[[:space:]]+/, "", text)
                        printf "%s:%d: the plan-approval access rule written out again; call agent::planning_access: %s\n", FILENAME, at, text
                        delete held[at]
                    }
                }
            }'

    # ---- SQL only in libs/storage ----
    # In a string literal: one that starts with an SQL verb in capitals, or that holds the shape
    # of a statement in any letter case. In the lines of a raw string literal, which may start
    # on the line after its opening, the same, with the verb at the start of a line.
    sql_dirs=("$src" apps/desktop/shell tools bench)
    for dir in libs/*/; do
        [[ $(basename "$dir") == storage ]] || sql_dirs+=("${dir%/}")
    done
    find "${sql_dirs[@]}" -name tests -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print \
        2>/dev/null | sort | grep -vxF -f <(tr ' ' '\n' <<<"$sql_fixtures") |
        xargs -r awk '
            BEGIN {
                verbs = "(select|insert|update|delete|replace|pragma|with|create|alter|drop|begin|commit|rollback|savepoint|release|vacuum)"
                after_verb = "([[:space:]]|\\(|\"|$)"
                name = "[a-z_][a-z0-9_]*"
                ws = "[[:space:]]+"
                shape = "insert(" ws "or" ws name ")?" ws "into" ws name "([[:space:]]*\\(|" ws "(values|select|default))" \
                        "|delete" ws "from" ws name "(" ws "where|[[:space:]]*(;|\"|$))" \
                        "|update(" ws "or" ws name ")?" ws name ws "set" ws name "[[:space:]]*=" \
                        "|select" ws ".*" ws "from" ws name "(" ws "(where|order|group|limit|join|left|inner|cross|natural|as)" ws "|[[:space:]]*(;|\"|$))" \
                        "|on" ws "conflict" \
                        "|(create|drop)" ws "((temp|temporary|unique)" ws ")?(table|index|trigger|view)" ws \
                        "|alter" ws "table" ws \
                        "|begin" ws "(immediate|exclusive|deferred|transaction)"
                verb_first = "\"" toupper(verbs) after_verb
            }
            FNR == 1 { closing = "" }
            function sql(file, line, text) {
                sub(/^[[:space:]]+/, "", text)
                printf "%s:%d: SQL outside libs/storage: %s\n", file, line, text
            }
            {
                text = $0
                if (closing != "") {
                    at = index(text, closing)
                    body = at ? substr(text, 1, at - 1) : text
                    if (body ~ "^[[:space:]]*" toupper(verbs) after_verb || tolower(body) ~ shape)
                        sql(FILENAME, FNR, text)
                    if (at)
                        closing = ""
                    next
                }
                if (text ~ /^[[:space:]]*\/\//)
                    next
                plain = text
                if (match(text, /R"[A-Za-z0-9_]*\(/)) {
                    close_with = ")" substr(text, RSTART + 2, RLENGTH - 3) "\""
                    body = substr(text, RSTART + RLENGTH)
                    plain = substr(text, 1, RSTART - 1)
                    at = index(body, close_with)
                    if (at)
                        body = substr(body, 1, at - 1)
                    else
                        closing = close_with
                    if (body ~ "^[[:space:]]*" toupper(verbs) after_verb || tolower(body) ~ shape) {
                        sql(FILENAME, FNR, text)
                        next
                    }
                }
                # The capitals of the verbs, and the shapes in any case.
                if (plain ~ verb_first || tolower(plain) ~ "\"[^\"]*(" shape ")")
                    sql(FILENAME, FNR, text)
            }'
)

if [[ -n $report ]]; then
    printf '%s\n' "$report"
    echo "check_layers: $(wc -l <<<"$report") problem(s); see ARCHITECTURE.md for the rules"
    exit 1
fi
echo "check_layers: the layers hold"
