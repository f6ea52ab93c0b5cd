#!/bin/sh
# The long run of tests/srvd/tst_srvd_crash: ROUNDS (default 300) kills of srvd with
# uploads of up to MAX_UPLOAD bytes (default 8 MiB), seeded by SEED (default 27).
#   BUILD_DIR=build-qt5 sh bench/srvd-crash.sh [ROUNDS] [MAX_UPLOAD] [SEED]
set -eu
BUILD_DIR=${BUILD_DIR:-build-qt5}
if [ ! -x "$BUILD_DIR/tests/srvd/tst_srvd_crash" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target tst_srvd_crash srvd >/dev/null
fi
begin=$(date +%s)
SRVD_CRASH_ROUNDS=${1:-300} SRVD_CRASH_MAX_UPLOAD=${2:-8388608} SRVD_CRASH_SEED=${3:-27} \
    "$BUILD_DIR/tests/srvd/tst_srvd_crash" 2>&1 | grep -v '^srvd: listening'
echo "seconds=$(( $(date +%s) - begin ))"
