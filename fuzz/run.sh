#!/usr/bin/env bash
# Runs every fuzzer for a bounded time with a fixed seed; any crash or sanitizer report fails.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_FUZZER]
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-${KV_FUZZ_SECONDS:-60}}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"; mkdir -p "$HOME"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name="$(basename "$bin")"
    corpus="$work/$name"; mkdir -p "$corpus"
    [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$corpus/"
    echo "fuzzing $name for ${seconds}s"
    if ! (cd "$work" && "$bin" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1); then
        echo "FAILED: $name"; tail -n 60 "$work/$name.log"; status=1
    else
        grep -E "stat::number_of_executed_units" "$work/$name.log" || true
    fi
done
exit $status
