#!/usr/bin/env bash
# Checks (or with --fix, applies) the C++ layout in .clang-format on every file of ours: the
# instrument, its tests, benchmarks, fuzzers and tools. JUCE and anything fetched are left alone.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
format="${CLANG_FORMAT:-clang-format}"
mapfile -t files < <(git ls-files -- 'source/*.cpp' 'source/*.h' 'tests/*.cpp' 'tests/*.h' \
                                     'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' \
                                     'tools/*.cpp' 'tools/*.h')
if [ "${1:-}" = "--fix" ]; then
    "$format" -i "${files[@]}"
    exit 0
fi
# --Werror makes each file that would change an error, with the lines it would change.
"$format" --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format lays them out"
