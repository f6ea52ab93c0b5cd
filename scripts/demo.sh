#!/bin/sh
# The library's main job, end to end: builds srvd and srvctl into build-demo/, starts srvd
# on a free loopback port with a temporary data directory and the demo configuration
# (tools/srvd/demo), runs one whole computation in each layout with `srvctl run`, prints
# what came back, and stops srvd. Run scripts/install-deps.sh first on a fresh machine.
set -eu
cd "$(dirname "$0")/.."
DIR=${DEMO_BUILD_DIR:-build-demo}
JOBS=$(nproc 2>/dev/null || echo 2)
DEMO=tools/srvd/demo

cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSRV_BUILD_BENCH=OFF >/dev/null
cmake --build "$DIR" --parallel "$JOBS" --target srvd srvctl

work=$(mktemp -d)
srvd_pid=
cleanup() {
    if [ -n "$srvd_pid" ]; then
        kill "$srvd_pid" 2>/dev/null || true
        wait "$srvd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$DIR/tools/srvd/srvd" --config "$DEMO/srvd-demo.json" --data-dir "$work/data" --port 0 \
    --port-file "$work/port" &
srvd_pid=$!
tries=0
while [ ! -s "$work/port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$srvd_pid" 2>/dev/null; then
        echo "demo: srvd did not start" >&2
        exit 1
    fi
    sleep 0.1
done
port=$(cat "$work/port")
srvctl="$DIR/tools/srvctl/srvctl"

show_results() {
    find "$1" -type f | sort | while read -r file; do
        echo "--- ${file#"$1"/}"
        cat "$file"
    done
}

echo
echo "=== process-oriented layout: http://127.0.0.1:$port/"
"$srvctl" --url "http://127.0.0.1:$port/" info
"$srvctl" --url "http://127.0.0.1:$port/" run --solver Vorn --params "--demo processes" \
    --input "$DEMO/input.txt" --output "$work/out-processes"
show_results "$work/out-processes"

echo
echo "=== single-process layout: http://127.0.0.1:$port/single"
"$srvctl" --url "http://127.0.0.1:$port/single" --single run --solver Quilex --params "--demo single" \
    --input "$DEMO/input.txt" --output "$work/out-single"
show_results "$work/out-single"

echo
echo "demo: both computations came back; stopping srvd"
