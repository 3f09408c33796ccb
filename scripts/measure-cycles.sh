#!/usr/bin/env bash
# Measures what a deployment of type files naming each other in cycles costs at start-up: writes
# COUNT type files into a temporary installation root, in cycles of 100 (C0 names C1 ... C99 names
# C0, then C100 ...), and runs `tarn check` once over that root, printing its wall time, peak
# resident memory and the size of what it printed (each cycle is reported once).
#
#   scripts/measure-cycles.sh [COUNT...]        (default: 10000; build/ holds the tool)
#   TARN_BUILD=other/build scripts/measure-cycles.sh 1000
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARN_BUILD:-$root/build}"
tarn="$build/tools/tarn/tarn"
[[ -x "$tarn" ]] || { echo "no tool at $tarn: build the target tarn first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }
(($# > 0)) || set -- 10000

work="$(mktemp -d "${TMPDIR:-/tmp}/tarn-cycles-XXXXXX")"
trap 'rm -rf "$work"' EXIT

for count in "$@"; do
    deployment="$work/root$count"
    folder="$deployment/resources/TarnDeployedTypes"
    mkdir -p "$folder"
    for ((i = 0; i < count; ++i)); do
        next=$(((i / 100) * 100 + (i + 1) % 100))
        printf '{"desc": "Link %d of a cycle.", "definition": {"next": "C%d", "label": "string"}}\n' \
            "$i" "$next" >"$folder/C$i.json"
    done
    ZelInstallPath="$deployment" LD_LIBRARY_PATH="$build" \
        /usr/bin/time -v "$tarn" check >"$work/out" 2>"$work/time" || true
    seconds="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
    kilobytes="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
    printed="$(($(wc -c <"$work/out") + $(grep -v -e '^\s' -e 'Command being timed' "$work/time" | wc -c)))"
    printf '%6d type files in cycles of 100: %s wall, %d MB peak RSS, %d bytes printed\n' \
        "$count" "$seconds" "$((kilobytes / 1024))" "$printed"
    rm -rf "$deployment"
done
