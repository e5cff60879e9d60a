#!/usr/bin/env bash
# Sets up, builds and runs every test of K-Velisto. CI runs exactly this.
#   scripts/test.sh              set up, then every stage in order
#   scripts/test.sh <stage>...   only these stages, without the set-up (it must have run once):
#                                format build tests validators debug tsan fuzz bench
# Build folders: build (Release: tests, VST3 and its test build, host), build-debug (the bundle's
# test build with JUCE's assertions),
# build-tsan (ThreadSanitizer), build-fuzz (clang with libFuzzer, ASan and UBSan). Their paths stay
# fixed so ccache keeps hitting.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
all_stages=(format build tests validators debug tsan fuzz bench)

section() { printf '\n===== %s =====\n' "$*"; }

# Tests that prepare the plug-in install factory presets under the home folder: keep them in
# the build folder, never in the user's own.
test_home="$ROOT/build/test-home"
bundle="$ROOT/build/kvelisto_core_artefacts/Release/VST3/K-Velisto.vst3"
# The same bundle with the editor's test hook linked in, for the end-to-end tests only.
test_bundle="$ROOT/build/kvelisto_core_artefacts/Release/VST3-test/K-Velisto.vst3"
validators=()

stage_format() {
    section "Format"
    bash scripts/check-format.sh
}

stage_build() {
    section "Release build"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_EDITOR_TEST_BUNDLE=ON >/dev/null
    cmake --build build -j "$JOBS"
    check_shipped_bundle
}

# The shipped bundle (what the demo installs and the validators check) reads no environment
# variable of ours and has no test hook: only the test build beside it does. The test build must
# show the hook's names, or this check could not see them either.
check_shipped_bundle() {
    local arch so test_so shipped in_test
    arch="$(uname -m)-linux"
    so="$bundle/Contents/$arch/K-Velisto.so"
    test_so="$test_bundle/Contents/$arch/K-Velisto.so"
    shipped=$(strings "$so" | grep -c 'KVELISTO_EDITOR_TEST' || true)
    in_test=$(strings "$test_so" | grep -c 'KVELISTO_EDITOR_TEST' || true)
    echo "test seam: $shipped strings with KVELISTO_EDITOR_TEST in the shipped bundle, $in_test in its test build"
    if [ "$shipped" -ne 0 ]; then
        strings "$so" | grep 'KVELISTO_EDITOR_TEST'
        echo "FAILED: the shipped bundle carries the editor's test hook ($so)"
        exit 1
    fi
    if [ "$in_test" -eq 0 ]; then
        echo "FAILED: the test build shows no test hook, so this check proves nothing ($test_so)"
        exit 1
    fi
}

stage_tests() {
    section "Tests"
    # Editor tests open real windows: give them a display with a window manager.
    rm -rf "$test_home"; mkdir -p "$test_home"
    HOME="$test_home" xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
        ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 900 | tee build/ctest-summary.log
}

stage_validators() {
    section "Plug-in validators"
    # Steinberg's VST3 validator (-e, extensive) and Tracktion's pluginval (strictness 10, editor
    # tests included) on the built bundle, when they are beside the project in ../shared/tools
    # (prebuilt, see the README there); without them this stage says so and is skipped. pluginval
    # runs five fixed seeds (each once made its state-restoration test fail) and one new seed per
    # run, printed so that a failure can be repeated with --random-seed. Then Carla, a host not
    # built on JUCE, shows and hides the editor (../shared/tools/carla). Logs: build/validators/.
    tools="$ROOT/../shared/tools"
    vlogs="$ROOT/build/validators"
    rm -rf "$vlogs"; mkdir -p "$vlogs"
    stage_start=$SECONDS

    if [ -x "$tools/vst3-validator" ]; then
        mkdir -p "$vlogs/home-vst3"
        vrc=0
        HOME="$vlogs/home-vst3" xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
            "$tools/vst3-validator" -e "$bundle" > "$vlogs/vst3-validator.log" 2>&1 || vrc=$?
        result=$(grep -E '^Result: ' "$vlogs/vst3-validator.log" | tail -n1 || true)
        echo "Steinberg VST3 validator -e: ${result:-no result line} (exit $vrc)"
        if [ "$vrc" -ne 0 ] || ! grep -qE '^Result: [0-9]+ tests passed, 0 tests failed' <<<"$result"; then
            grep -E -B3 'ERROR|Failed\]' "$vlogs/vst3-validator.log" | head -n 60 || true
            echo "FAILED: Steinberg's VST3 validator (log: $vlogs/vst3-validator.log)"
            exit 1
        fi
        validators+=("vst3-validator: 0 failures")
    else
        echo "SKIPPED: Steinberg's VST3 validator ($tools/vst3-validator is not there)"
        validators+=("vst3-validator: skipped")
    fi

    if [ -x "$tools/pluginval" ]; then
        random_seed=$(printf '0x%x' $(( (RANDOM << 15) | RANDOM )))
        seeds=(0x30cb049 0x7f3e21 0x2 0x3 0x4 "$random_seed")
        echo "pluginval seeds: ${seeds[*]:0:5}, and this run's random seed $random_seed"
        pv_failed=0
        for i in "${!seeds[@]}"; do
            seed=${seeds[$i]}
            mkdir -p "$vlogs/home-$seed"
            # One run at a time, each with its own X server and window manager. Every run must
            # pass: a crash fails the stage like any other failure.
            prc=0
            HOME="$vlogs/home-$seed" xvfb-run -a -n $((200 + 10 * i)) -s "-screen 0 1280x1024x24" \
                bash scripts/with-openbox.sh \
                "$tools/pluginval" --strictness-level 10 --timeout-ms 600000 --random-seed "$seed" \
                    --validate "$bundle" > "$vlogs/pluginval-$seed.log" 2>&1 || prc=$?
            if [ "$prc" -eq 0 ] && [ "$(grep -E '^(SUCCESS|FAILURE)$' "$vlogs/pluginval-$seed.log" | tail -n1)" = SUCCESS ]; then
                echo "pluginval strictness 10, seed $seed: SUCCESS"
            else
                echo "pluginval strictness 10, seed $seed: FAILED (exit $prc, log: $vlogs/pluginval-$seed.log)"
                grep -E '!!!|FAILED|failed' "$vlogs/pluginval-$seed.log" | head -n 30 || true
                pv_failed=1
            fi
        done
        [ "$pv_failed" -eq 0 ] || exit 1
        validators+=("pluginval: 6 seeds passed (random seed $random_seed)")
    else
        echo "SKIPPED: pluginval ($tools/pluginval is not there)"
        validators+=("pluginval: skipped")
    fi

    if [ -f "$tools/carla/editor-cycle.py" ]; then
        # Carla, a host not built on JUCE: it keeps Xlib's default X error handler (an X error
        # ends it) and pumps the plug-in's event loop from two threads. It plays a chord and
        # shows and hides the editor five times, with no window manager and with openbox, each
        # run under an X server of its own. Whatever a run leaves running (a web view helper of a
        # host that died) is ended by its session, never by name.
        carla_failed=0
        for wm in "" --wm; do
            name="carla-editor-cycle${wm:+-wm}"
            label="${wm:+with openbox}"; label="${label:-without a window manager}"
            mkdir -p "$vlogs/home-$name"
            crc=0
            HOME="$vlogs/home-$name" setsid --wait bash -c 'echo $$ > "$0.session"; exec xvfb-run -a \
                -s "-screen 0 1600x1000x24" python3 "$1" "$2" --cycles 5 $3' \
                "$vlogs/$name" "$tools/carla/editor-cycle.py" "$bundle" "$wm" > "$vlogs/$name.log" 2>&1 || crc=$?
            left=$(pgrep -s "$(cat "$vlogs/$name.session")" || true)
            [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
            if [ "$crc" -eq 0 ] && grep -q "host survived every step" "$vlogs/$name.log"; then
                echo "Carla editor cycle $label: the host survived every step"
            else
                echo "Carla editor cycle $label: FAILED (exit $crc, log: $vlogs/$name.log)"
                grep -E -A3 'X Error|error|Error' "$vlogs/$name.log" | head -n 20 || true
                carla_failed=1
            fi
        done
        [ "$carla_failed" -eq 0 ] || exit 1
        validators+=("Carla editor cycle: survived with and without a window manager")
    else
        echo "SKIPPED: Carla's editor cycle ($tools/carla is not there)"
        validators+=("Carla editor cycle: skipped")
    fi
    echo "validators stage: $((SECONDS - stage_start)) s"
}

stage_debug() {
    section "Debug bundle: the editor asserts nothing"
    # A Debug build of the bundle alone (its test build: the idle test reads the page through the
    # editor's test hook), opened by the Release test host: JUCE's assertions are live in it and
    # print on standard error, which the idle test reads.
    cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF \
        -DKV_EDITOR_TEST_BUNDLE=ON >/dev/null
    cmake --build build-debug -j "$JOBS" --target kvelisto_core_VST3_test
    HOME="$test_home" KVELISTO_VST3="$ROOT/build-debug/kvelisto_core_artefacts/Debug/VST3-test/K-Velisto.vst3" \
        xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
        ./build/tests/host/kvelisto_tests_editor_e2e --gtest_filter='*WithoutAssertions*' --gtest_brief=1
}

stage_tsan() {
    section "ThreadSanitizer"
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_BUILD_BENCH=OFF >/dev/null
    # The subsystems with threads of their own (KV_TSAN_SUBSYSTEMS in tests/CMakeLists.txt), every
    # test by its label; any report (a data race, a lock-order inversion) fails the stage.
    cmake --build build-tsan -j "$JOBS" --target kvelisto_tsan_tests
    tsan_home="$ROOT/build-tsan/test-home"
    rm -rf "$tsan_home"; mkdir -p "$tsan_home"
    HOME="$tsan_home" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir build-tsan -L '^(engine|processor|tuning)$' --output-on-failure -j "$JOBS" --timeout 900
}

stage_fuzz() {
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
}

stage_bench() {
    section "Benchmark (information only)"
    # Ratios against the peer string measured in the same rounds; timings never fail CI.
    mkdir -p "$test_home"
    HOME="$test_home" ./build/bench/kvelisto_bench --seconds 2 --repeat 3 \
        || echo "benchmark did not finish (information only)"
    # Single blocks through the VST3 host at 48 kHz in 128-sample blocks, every effect on: each
    # block's time as a share of its deadline, median over fresh instances.
    HOME="$test_home" KVELISTO_VST3="$bundle" ./build/tools/vst3host/kvelisto_vst3host block-times --runs 5 \
        || echo "block times did not finish (information only)"
    # A session with every parameter automated at 96 kHz in 32-sample blocks, through the VST3 host:
    # each block's time against its 0.333 ms deadline, the slowest blocks and what they brought.
    # 90 s of it brings every kind of event the 20-minute soak does (bench/README.md).
    HOME="$test_home" KVELISTO_VST3="$bundle" ./build/tools/vst3host/kvelisto_vst3host soak --seconds 90 --runs 3 \
        || echo "soak did not finish (information only)"
    # The editor open and untouched, on each tab in turn: the host's and the web view's processes
    # as a share of one core over 20 s (the aim is at most 1 %), with the audio alone first.
    HOME="$test_home" KVELISTO_VST3="$bundle" xvfb-run -a -s "-screen 0 1280x1024x24" bash scripts/with-openbox.sh \
        ./build/tools/vst3host/kvelisto_vst3host idle-cpu --seconds 20 \
        || echo "idle CPU did not finish (information only)"
}

stage_done() {
    section "Done"
    # One closing line for whoever reads the end of the log.
    total=$(grep -oE 'tests failed out of [0-9]+' build/ctest-summary.log | grep -oE '[0-9]+$' || echo 0)
    failed=$(grep -oE '[0-9]+ tests failed out of' build/ctest-summary.log | grep -oE '^[0-9]+' || echo 0)
    echo "ctest: $((total - failed)) passed, $failed failed"
    printf 'validators: %s\n' "${validators[@]}"
}

if [ "$#" -eq 0 ]; then
    bash scripts/setup.sh
    stages=("${all_stages[@]}")
else
    stages=("$@")
fi

for stage in "${stages[@]}"; do
    if ! declare -F "stage_$stage" >/dev/null; then
        echo "unknown stage '$stage' (stages: ${all_stages[*]})" >&2
        exit 2
    fi
done
for stage in "${stages[@]}"; do
    "stage_$stage"
done
[ "$#" -ne 0 ] || stage_done
