#!/usr/bin/env bash
# Checks which folder may include which: every folder of sources (src/*, src/platform/*, include/,
# tools/, modules/, examples/) has a rule listing what it may include, and a folder without one
# fails the check, so that a new folder is placed in the layering when it is made. tests/, bench/
# and fuzz/ may include anything.
#
#   platform: zelsys <- nimbo core <- nimbo transports, nimbo web server
#   library:  parameters <- declarations <- protocol <- hosting <- console
#   programs: tools, modules and examples use the public headers; tools also the console layer's
#             public interface (console/Console.h) and nothing else of src/
#
# An include names what it reaches by the first folder of its path: "Nimbo/Node.h" the kernel's
# public headers, "Tarn/Pool.h" and "TarnCommandBinder.h" the library's, "ZelUnicodeString.h" and
# "QorSys*.h" the system library's, "hosting/NodeImpl.h" the hosting layer, <boost/...> Boost and
# <nats/...> the NATS client. A quoted name without a folder is a header of the folder itself (or
# of the target it is built in); other <...> names are the system's and the standard library's.
#
#   scripts/check-layers.sh
#
# Prints every include that breaks its folder's rule, and every folder without a rule; exits 1 if
# there is any.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

# What every folder may include, besides the standard library, the system and its own headers.
zelsys="zelsys"
nimbo="$zelsys Nimbo nlohmann"
library="$nimbo Tarn"
public="$library"

# <folder>|<what it may include>. The longest folder that holds a file decides its rule.
rules=(
    "include|$public"
    "src/platform/zelsys|$zelsys"
    "src/platform/nimbo/include|$zelsys Nimbo"
    "src/platform/nimbo/src|$nimbo"
    "src/platform/nimbo/transports|$nimbo nats"
    "src/platform/nimbo/webserver|$nimbo boost"
    "src/parameters|$library parameters"
    "src/declarations|$library parameters declarations"
    "src/protocol|$library parameters declarations protocol"
    "src/hosting|$library parameters declarations protocol hosting"
    "src/console|$library parameters declarations protocol hosting console"
    "tools|$public CLI console/Console.h"
    "modules|$public"
    "examples|$public"
)

sources=(include src tools modules examples)
source_names=(--include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.c')

# Every include of every file, as "<file>:<line>:<text>", then every file (so that a folder whose
# files include nothing still needs a rule), judged in one pass.
{
    printf 'RULE\t%s\n' "${rules[@]}"
    find "${sources[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \
        -o -name '*.c' \) | sed 's/^/FILE\t/'
    grep -rnE "${source_names[@]}" '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' \
        "${sources[@]}" || true
} | awk -F'\t' '
    # The rule of the longest folder that holds `file`, or "" when none does.
    function rule_of(file,    best, length_, folder) {
        best = ""; length_ = 0
        for (folder in allowed) {
            if (index(file, folder "/") == 1 && length(folder) > length_) {
                best = folder; length_ = length(folder)
            }
        }
        return best
    }
    # What an include reaches (see the head of this script): a name of the rules, "local", or
    # "unknown:<folder>".
    function reaches(path, bracket,    first, slash) {
        if (path == "TarnCommandBinder.h") return "Tarn"
        if (path == "ZelUnicodeString.h" || path ~ /^QorSys.*\.h$/) return "zelsys"
        slash = index(path, "/")
        if (slash == 0) return "local"
        first = substr(path, 1, slash - 1)
        if (first ~ /^(Nimbo|Tarn|parameters|declarations|protocol|hosting|console|boost|nats|nlohmann|CLI)$/)
            return first
        return bracket == "\"" ? "unknown:" first : "local"
    }
    $1 == "RULE" {
        split($2, parts, "|"); allowed[parts[1]] = " " parts[2] " "; next
    }
    $1 == "FILE" {
        folder = rule_of($2)
        if (folder == "") { dir = $2; sub(/\/[^\/]*$/, "", dir); unruled[dir] = 1 }
        next
    }
    {
        # <file>:<line>:<text>
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        text = substr(rest, length(line) + 2)
        folder = rule_of(file)
        if (folder == "") next
        sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", text)
        bracket = substr(text, 1, 1)
        path = substr(text, 2); sub(/[">].*/, "", path)
        what = reaches(path, bracket)
        if (what == "local") next
        if (index(allowed[folder], " " what " ") || index(allowed[folder], " " path " ")) next
        printf "%s:%s: includes %s, which %s may not (it may include:%s)\n", file, line, path,
               folder, allowed[folder]
        failed = 1
    }
    END {
        for (dir in unruled) {
            printf "%s: no rule says what this folder may include; add one to scripts/check-layers.sh\n", dir
            failed = 1
        }
        if (failed) { print "Layer check failed (see above)."; exit 1 }
        print "Layer check passed: every folder includes only what its rule allows."
    }'
