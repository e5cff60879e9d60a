#!/usr/bin/env bash
# Sets up, builds and runs every test of K-Velisto. CI runs exactly this.
#   scripts/test.sh            everything
# Build folders: build (Release: tests, VST3, host), build-debug (the bundle with JUCE's assertions),
# build-tsan (ThreadSanitizer), build-fuzz (clang with libFuzzer, ASan and UBSan). Their paths stay
# fixed so ccache keeps hitting.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

bash scripts/setup.sh

section() { printf '\n===== %s =====\n' "$*"; }

section "Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"

section "Tests"
# Editor tests open real windows: give them a display with a window manager.
# Tests that prepare the plug-in install factory presets under the home folder: keep them in
# the build folder, never in the user's own.
test_home="$ROOT/build/test-home"
rm -rf "$test_home"; mkdir -p "$test_home"
HOME="$test_home" xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
    ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 900 | tee build/ctest-summary.log

section "Debug bundle: the editor asserts nothing"
# A Debug build of the bundle alone, opened by the Release test host: JUCE's assertions are live
# in it and print on standard error, which the idle test reads.
cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
cmake --build build-debug -j "$JOBS" --target kvelisto_core_VST3
HOME="$test_home" KVELISTO_VST3="$ROOT/build-debug/kvelisto_core_artefacts/Debug/VST3/K-Velisto.vst3" \
    xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
    ./build/tests/host/kvelisto_tests_editor_e2e --gtest_filter='*WithoutAssertions*' --gtest_brief=1

section "ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_BUILD_BENCH=OFF >/dev/null
tsan_targets=()
for t in kvelisto_tests_processor kvelisto_tests_tuning; do
    cmake --build build-tsan --target help | grep -q "^$t:" && tsan_targets+=("$t")
done
cmake --build build-tsan -j "$JOBS" --target "${tsan_targets[@]}"
# Every test of both binaries: any report (a data race, a lock-order inversion) fails the stage.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
tsan_home="$ROOT/build-tsan/test-home"
rm -rf "$tsan_home"; mkdir -p "$tsan_home"
for t in "${tsan_targets[@]}"; do
    HOME="$tsan_home" ./build-tsan/tests/"$t" --gtest_brief=1
done

if [ -f fuzz/CMakeLists.txt ] && command -v clang++ >/dev/null; then
    section "Fuzzers"
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_BUILD_TESTS=ON \
          -DKV_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build build-fuzz -j "$JOBS" --target fuzzers kvelisto_tests_editor
    bash fuzz/run.sh build-fuzz

    section "Editor natives and dialogs under AddressSanitizer"
    # The same sanitised core: every native with hostile arguments, and dialogs that outlive
    # the editor (their completions must never run).
    asan_home="$ROOT/build-fuzz/test-home"
    rm -rf "$asan_home"; mkdir -p "$asan_home"
    HOME="$asan_home" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
        ./build-fuzz/tests/kvelisto_tests_editor --gtest_brief=1
fi

section "Benchmark (information only)"
# Ratios against the peer string measured in the same rounds; timings never fail CI.
./build/bench/kvelisto_bench --seconds 2 --repeat 3 || echo "benchmark did not finish (information only)"

section "Done"
# One closing line for whoever reads the end of the log.
total=$(grep -oE 'tests failed out of [0-9]+' build/ctest-summary.log | grep -oE '[0-9]+$' || echo 0)
failed=$(grep -oE '[0-9]+ tests failed out of' build/ctest-summary.log | grep -oE '^[0-9]+' || echo 0)
echo "ctest: $((total - failed)) passed, $failed failed"
