#!/bin/sh
# Configures, builds and runs the whole test suite in each build variant:
#   qt5   the default build against Qt 5, and the API reference (target docs, warnings
#         as errors)
#   qt6   the same sources against Qt 6, and the API reference again
#   asan  Qt 5 with AddressSanitizer, UndefinedBehaviorSanitizer and leak detection
#   fuzz  the libFuzzer targets, a short run of each (scripts/fuzz.sh)
# SRV_TEST_VARIANTS chooses variants (default: "qt5 qt6 asan fuzz"); build trees go to build-<variant>.
set -eu
cd "$(dirname "$0")/.."
VARIANTS=${SRV_TEST_VARIANTS:-"qt5 qt6 asan fuzz"}
JOBS=$(nproc 2>/dev/null || echo 2)
failed=""
documented=""
for variant in $VARIANTS; do
    if [ "$variant" = fuzz ]; then
        echo "=== fuzz: short runs of every fuzz target ==="
        FUZZ_BUILD_DIR=build-fuzz sh scripts/fuzz.sh || failed="$failed fuzz"
        continue
    fi
    case "$variant" in
        qt5) options="-DSRV_QT_MAJOR=5 -DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
        qt6) options="-DSRV_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
        asan) options="-DSRV_QT_MAJOR=5 -DSRV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DSRV_BUILD_BENCH=OFF" ;;
        *) echo "unknown variant: $variant" >&2; exit 2 ;;
    esac
    dir="build-$variant"
    echo "=== $variant: configure, build, test in $dir ==="
    # shellcheck disable=SC2086
    cmake -S . -B "$dir" -G Ninja $options
    cmake --build "$dir" --parallel "$JOBS"
    if [ "$variant" != asan ]; then
        if cmake --build "$dir" --target docs; then
            documented="$documented $dir"
        else
            failed="$failed $variant-docs"
        fi
    fi
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$dir" --output-on-failure --parallel "$JOBS"; then
        failed="$failed $variant"
    fi
done
# Both Qt builds document the same API: their references are the same bytes.
# shellcheck disable=SC2086
set -- $documented
if [ $# -eq 2 ] && ! diff -rq "$1/docs/html" "$2/docs/html"; then
    failed="$failed docs-differ"
fi
if [ -n "$failed" ]; then
    echo "FAILED variants:$failed" >&2
    exit 1
fi
echo "all variants passed: $VARIANTS"
