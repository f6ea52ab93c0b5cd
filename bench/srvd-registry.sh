#!/bin/sh
# What the registry on disk costs: the latency of a creation (1000 in a row: on a new data
# directory, after COUNT - 2000 more, and after the restarts) and the time
# from srvd's start until it listens with COUNT (default 10000) processes in the registry,
# warm cache (and cold, as root). SRVD (default build-bench's) is the srvd measured, SRVD_CREATE the client.
#   sh bench/srvd-registry.sh [COUNT]
set -eu
COUNT=${1:-10000}
BUILD_DIR=${BUILD_DIR:-build-bench}
if [ ! -x "$BUILD_DIR/bench/srvd_create" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$BUILD_DIR" --target srvd srvd_create >/dev/null
fi
SRVD=${SRVD:-$(pwd)/$BUILD_DIR/tools/srvd/srvd}
SRVD_CREATE=${SRVD_CREATE:-$(pwd)/$BUILD_DIR/bench/srvd_create}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
cp tools/srvd/demo/srvd-demo.json tools/srvd/demo/solver.sh "$work/"
start() {
    rm -f "$work/port"
    begin=$(date +%s%N)
    "$SRVD" --config "$work/srvd-demo.json" --data-dir "$work/data" --port-file "$work/port" 2>>"$work/log" &
    pid=$!
    while [ ! -s "$work/port" ]; do sleep 0.005; done
    echo "start_ms=$(( ($(date +%s%N) - begin) / 1000000 ))"
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }
start
"$SRVD_CREATE" "$(cat "$work/port")" 1000
"$SRVD_CREATE" "$(cat "$work/port")" $((COUNT - 2000)) >/dev/null
"$SRVD_CREATE" "$(cat "$work/port")" 1000
stop
for run in 1 2 3; do start; stop; done
# As root: the start with nothing of the data directory in the page cache.
if [ "$(id -u)" -eq 0 ]; then
    sync
    echo 3 > /proc/sys/vm/drop_caches
    echo "cold:"
    start
    stop
fi
start
"$SRVD_CREATE" "$(cat "$work/port")" 1000
stop
