#!/usr/bin/env bash
# The area rules of scripts/check_layers.sh over a small tree: a clean tree passes, and each
# planted include is reported with exactly the lines expected.
#
#   scripts/tests/check_layers_test.sh
set -uo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check_layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# file: the path under the tree; the rest: its lines.
put() {
    local file=$1
    shift
    mkdir -p "$(dirname "$file")"
    printf '%s\n' "$@" >"$file"
}

# A back end of a few areas whose includes follow the order.
fixture() {
    rm -rf "$work/tree" && mkdir -p "$work/tree" && cd "$work/tree" || exit 2
    local src=apps/desktop/src
    put libs/base/src/text.cpp '#include "praxle/base/text.hpp"'
    put $src/core/app.cpp '#include "core/app.hpp"' '#include "dispatch/commands.hpp"'
    put $src/core/startup.cpp '#include "chat/chat.hpp"' '#include "reply/run.hpp"'
    put $src/dispatch/commands.cpp '#include "core/app.hpp"'
    put $src/chat/chat.cpp '#include "chat/chat.hpp"' '#include "reply/run.hpp"' '#include "core/app.hpp"'
    put $src/reply/run.cpp '#include "context/history.hpp"' '#include "providers/models.hpp"'
    put $src/context/history.cpp '#include "providers/models.hpp"' '#include "workspaces/roots.hpp"' \
        '#include "workers/roster.hpp"'
    put $src/workers/roster.cpp '#include "providers/models.hpp"' '#include "core/app.hpp"'
    put $src/providers/models.cpp '#include "dispatch/commands.hpp"'
    put $src/workspaces/roots.cpp '#include "core/app.hpp"'
}

# name, then the planting commands; the expected report follows on standard input.
case_of() {
    local name=$1 plant=$2 expected actual
    expected=$(cat)
    fixture
    eval "$plant"
    actual=$("$check" "$work/tree" 2>&1)
    if [[ $actual != "$expected" ]]; then
        echo "FAIL: $name"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

s=apps/desktop/src

case_of "a tree that follows the order" ':' <<'EOF'
check_layers: the layers hold
EOF

case_of "an include upwards, which closes a cycle" \
    "put $s/context/summary.cpp '#include \"reply/run.hpp\"'" <<'EOF'
apps/desktop/src/context/summary.cpp:1: the area context includes reply/run.hpp, which is not below it
apps/desktop/src: the areas include each other: context -> reply -> context (apps/desktop/src/context/summary.cpp:1, apps/desktop/src/reply/run.cpp:1)
check_layers: 2 problem(s); see ARCHITECTURE.md for the rules
EOF

case_of "an include within one level" \
    "put $s/providers/roots.cpp '#include \"workspaces/roots.hpp\"'" <<'EOF'
apps/desktop/src/providers/roots.cpp:1: the area providers includes workspaces/roots.hpp, which is not below it
check_layers: 1 problem(s); see ARCHITECTURE.md for the rules
EOF

case_of "the workers' read side including what a turn is given" \
    "put $s/workers/prompt.cpp '#include \"context/history.hpp\"'" <<'EOF'
apps/desktop/src/workers/prompt.cpp:1: the area workers includes context/history.hpp, which is not below it
apps/desktop/src: the areas include each other: context -> workers -> context (apps/desktop/src/context/history.cpp:3, apps/desktop/src/workers/prompt.cpp:1)
check_layers: 2 problem(s); see ARCHITECTURE.md for the rules
EOF

case_of "a model server area including the workers' read side" \
    "put $s/providers/roster.cpp '#include \"workers/roster.hpp\"'" <<'EOF'
apps/desktop/src/providers/roster.cpp:1: the area providers includes workers/roster.hpp, which is not below it
apps/desktop/src: the areas include each other: providers -> workers -> providers (apps/desktop/src/providers/roster.cpp:1, apps/desktop/src/workers/roster.cpp:1)
check_layers: 2 problem(s); see ARCHITECTURE.md for the rules
EOF

case_of "a cycle through an area the order does not name" \
    "put $s/jobs/jobs.cpp '#include \"reply/run.hpp\"'; put $s/reply/jobs.cpp '#include \"jobs/jobs.hpp\"'" <<'EOF'
apps/desktop/src/jobs: not in the area order of scripts/check_layers.sh; add it there
apps/desktop/src: the areas include each other: jobs -> reply -> jobs (apps/desktop/src/jobs/jobs.cpp:1, apps/desktop/src/reply/jobs.cpp:1)
check_layers: 2 problem(s); see ARCHITECTURE.md for the rules
EOF

case_of "the foundation including an area outside start-up" \
    "put $s/dispatch/chat.cpp '#include \"chat/chat.hpp\"'" <<'EOF'
apps/desktop/src/dispatch/chat.cpp:1: the foundation includes an area: #include "chat/chat.hpp"
apps/desktop/src: the areas include each other: chat -> reply -> providers -> dispatch -> chat (apps/desktop/src/chat/chat.cpp:2, apps/desktop/src/reply/run.cpp:2, apps/desktop/src/providers/models.cpp:1, apps/desktop/src/dispatch/chat.cpp:1)
check_layers: 2 problem(s); see ARCHITECTURE.md for the rules
EOF

if ((failures > 0)); then
    echo "check_layers_test: $failures case(s) failed"
    exit 1
fi
echo "check_layers_test: all cases pass"
