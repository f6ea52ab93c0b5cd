# Sourced by the benchmark scripts that drive srvd with srvctl: builds the two (BUILD_DIR,
# default build-bench) when missing, makes a work directory that goes at exit, and starts
# srvd on 127.0.0.1 with the demo configuration and a 4 GiB body limit. Sets SRVD, SRVCTL,
# work and port; the caller runs from the project root.
BUILD_DIR=${BUILD_DIR:-build-bench}
SRVD=$(pwd)/$BUILD_DIR/tools/srvd/srvd
SRVCTL=$(pwd)/$BUILD_DIR/tools/srvctl/srvctl
if [ ! -x "$SRVD" ] || [ ! -x "$SRVCTL" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$BUILD_DIR" --target srvd srvctl >/dev/null
fi
work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

sed 's/"maxBodyBytes": [0-9]*/"maxBodyBytes": 4294967296/' tools/srvd/demo/srvd-demo.json > "$work/srvd.json"
cp tools/srvd/demo/solver.sh "$work/"
"$SRVD" --config "$work/srvd.json" --data-dir "$work/data" --port-file "$work/srvd.port" >"$work/srvd.log" 2>&1 &
pids="$pids $!"
while [ ! -s "$work/srvd.port" ]; do sleep 0.1; done
port=$(cat "$work/srvd.port")
