#!/usr/bin/env bash
# Checks that every layer includes only the layers below it:
#
#   src/platform/zelsys <- src/platform/nimbo <- src/parameters <- src/declarations
#                       <- src/protocol <- src/hosting
#
# and that the public headers under include/ include no folder of src/. An include names a layer by
# the first folder of its path: "Nimbo/Node.h" is the kernel, "Tarn/Pool.h" and "TarnCommandBinder.h"
# the library's public headers, "hosting/NodeImpl.h" the hosting layer.
#
#   scripts/check-layers.sh
#
# Prints every include that looks up, with the rule it breaks, and exits 1 if there is any.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

library="Tarn/ TarnCommandBinder.h"
above_parameters="declarations/ protocol/ hosting/"

# <folder>|<what it may not include, separated by spaces>
rules=(
    "src/platform/zelsys|Nimbo/ $library parameters/ $above_parameters"
    "src/platform/nimbo|$library parameters/ $above_parameters"
    "src/parameters|$above_parameters"
    "src/declarations|protocol/ hosting/"
    "src/protocol|hosting/"
    "include|parameters/ $above_parameters"
)

# include_pattern <name>...: an extended regex matching an #include of any of the names, either
# spelled from its folder ("hosting/X.h") or through a longer path ("../hosting/X.h").
include_pattern() {
    local names
    names="$(printf '%s\n' "$@" | sed 's/[.]/\\./g' | paste -sd '|')"
    printf '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?(%s)' "$names"
}

failed=0
for rule in "${rules[@]}"; do
    folder="${rule%%|*}"
    read -r -a forbidden <<<"${rule#*|}"
    status=0
    offending="$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' \
        "$(include_pattern "${forbidden[@]}")" "$folder")" || status=$?
    case $status in
        0)
            echo "$folder may not include ${forbidden[*]}:"
            sed 's/^/    /' <<<"$offending"
            failed=1
            ;;
        1) ;;  # no include looks up
        *) exit "$status" ;;  # grep could not read the folder
    esac
done

if [ "$failed" -ne 0 ]; then
    echo "Layer check failed: a lower layer includes a higher one (see above)."
    exit 1
fi
echo "Layer check passed: every layer includes only the layers below it."
