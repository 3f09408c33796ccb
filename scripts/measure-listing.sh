#!/usr/bin/env bash
# Measures what listing the deployed commands costs: writes COUNT command files into a temporary
# installation root (pool "Bulk", so that the node hosting the listing pool "Main" does not read
# them itself), then runs `tarn commands --json` once over that root and prints its wall time and
# peak resident memory, as /usr/bin/time -v gives them. The generated files hold about 430 bytes
# each, with phases that declare properties of the built-in types.
#
#   scripts/measure-listing.sh [COUNT...]       (default: 10000 50000; build/ holds the tool)
#   TARN_BUILD=other/build scripts/measure-listing.sh 1000
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARN_BUILD:-$root/build}"
tarn="$build/tools/tarn/tarn"
[[ -x "$tarn" ]] || { echo "no tool at $tarn: build the target tarn first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }
(($# > 0)) || set -- 10000 50000

work="$(mktemp -d "${TMPDIR:-/tmp}/tarn-listing-XXXXXX")"
trap 'rm -rf "$work"' EXIT

for count in "$@"; do
    deployment="$work/root$count"
    folder="$deployment/resources/TarnDeployedCommands/Bulk"
    mkdir -p "$folder"
    for ((i = 0; i < count; ++i)); do
        printf '{\n  "desc": "Generated command number %d, for measuring the listing.",\n  "library": "Generated",\n  "onBeginParameters": {\n    "in": {"from": "double", "to": "double", "label": {"type": "string", "defaultValue": "none"}},\n    "answers": {"distance": "double", "steps": "int32[]"}\n  },\n  "onCommandParameters": {"in": {"point": "double[]"}, "answers": "none"},\n  "onEndParameters": "noCheck"\n}\n' \
            "$i" >"$folder/command$i""_v1.json"
    done
    bytes="$(du -sb "$folder" | cut -f1)"
    # The tool adds its own root, which deploys getCommands in "Main".
    ZelInstallPath="$deployment" LD_LIBRARY_PATH="$build" \
        /usr/bin/time -v "$tarn" commands --json --timeout 600 >"$work/out" 2>"$work/time" || {
        cat "$work/time" >&2
        exit 1
    }
    lines="$(wc -l <"$work/out")"
    seconds="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
    kilobytes="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
    printf '%6d files (%d bytes on disk): %s lines listed, %s wall, %d MB peak RSS\n' \
        "$count" "$bytes" "$lines" "$seconds" "$((kilobytes / 1024))"
    rm -rf "$deployment"
done
