#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 30) on
# its corpus in tests/fuzz/corpus/<target>/, which keeps what the run found interesting.
# The targets are built against Qt 6: Qt 5.15's JSON parser leaks on objects with
# duplicate keys, which leak detection would report on every such input.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-30}
DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DSRV_FUZZ=ON -DSRV_QT_MAJOR=${FUZZ_QT_MAJOR:-6} -DSRV_BUILD_TOOLS=OFF \
    -DSRV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$DIR" --parallel "$JOBS"
status=0
summary=""
for target in "$DIR"/tests/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=tests/fuzz/corpus/$name
    mkdir -p "$corpus"
    log="$DIR/$name.log"
    echo "=== fuzzing $name for ${SECONDS_EACH}s ==="
    if ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$SECONDS_EACH" -max_len=65536 \
        -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$DIR/$name-" \
        "$corpus" >"$log" 2>&1; then
        runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?')
        summary="$summary\n$name: $runs executions, nothing found"
    else
        tail -40 "$log"
        summary="$summary\n$name: FAILED (see $log)"
        status=1
    fi
done
printf "%b\n" "$summary"
exit $status
