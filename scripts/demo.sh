#!/usr/bin/env bash
# Builds and runs the demo program: installs what is missing, configures build/ (RelWithDebInfo,
# Ninja), builds tarn_demo only and runs it. What the library publishes goes to stderr: the text
# for a property that is not there, and the report of the sample deployment's broken file.
#
# Then a short tour of the tarn tool against the sample installation root: it lists the commands,
# describes distance, calls distance and pathLength (in phases), a survey answering two domains,
# and shows with tarn check the deliberate error of the sample deployment.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$("$root/scripts/configure.sh" "$@")"
cmake --build "$build" -j2 --target tarn_demo
echo
"$build/examples/tarn_demo"

cmake --build "$build" -j2 --target tarn Geo >/dev/null
# The sample root; tarn adds its own (getCommands, getTypes). Geo.so is built in $build.
export ZelInstallPath="$root/examples/deployment"
export LD_LIBRARY_PATH="$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
tarn="$build/tools/tarn/tarn"
tour() {
    local shown="" argument
    for argument in "$@"; do
        case "$argument" in
            *[!A-Za-z0-9._-]*) shown+=" '$argument'" ;;
            *) shown+=" $argument" ;;
        esac
    done
    echo
    echo "\$ tarn$shown"
    "$tarn" "$@" 2>&1
}
tour commands
tour describe Main distance
tour call Main distance --begin '{"from":{"x":0,"y":0},"to":{"x":3,"y":4}}'
tour call Main pathLength --begin '{"unit":"km"}' --send '{"point":{"x":0,"y":0}}' \
    --send '{"point":{"x":3000,"y":4000}}' --send '{"point":{"x":3000,"y":10000}}' --end '{}'
tour call Main survey \
    --send '{"polygon":{"points":[{"x":0,"y":0},{"x":4,"y":0},{"x":4,"y":3}]},"label":"triangle"}'
tour check || echo "(exit status $?: the sample deploys one broken file on purpose)"
