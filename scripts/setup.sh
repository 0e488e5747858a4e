#!/usr/bin/env bash
# Installs what the build and the tests need and is missing; does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' scripts/packages.txt)
# Node.js with npm: the machine's own when present, otherwise Debian's.
if ! command -v node >/dev/null 2>&1; then wanted+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then wanted+=(npm); fi

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# Front-end packages, again only when the lock file changed since the last install.
ui=apps/desktop/ui
if [[ -f $ui/package-lock.json ]]; then
    stamp=$ui/node_modules/.praxle-lock-sha256
    want=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
    if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
        echo "setup: npm ci in $ui"
        (cd "$ui" && npm ci --no-audit --no-fund </dev/null)
        echo "$want" >"$stamp"
    fi
fi
