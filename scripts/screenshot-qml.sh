#!/bin/sh
# A picture of the QML desk example at work: builds the library with its QML module and
# srvd, srvctl into build-demo/, installs them into a temporary prefix and builds
# examples/ against it, starts srvd with the demo configuration (tools/srvd/demo) on a
# free loopback port and an X server without a screen (Xvfb), sets up a process whose job
# runs for a while (srvctl), lets qml_desk open it, upload an input file and start the job,
# and once the job's output shows saves the window as docs/qml_desk.png (xwd, ImageMagick's
# convert). Run scripts/install-deps.sh first on a fresh machine. SCREENSHOT_OUT names
# another file.
set -eu
cd "$(dirname "$0")/.."
DIR=${DEMO_BUILD_DIR:-build-demo}
OUT=${SCREENSHOT_OUT:-docs/qml_desk.png}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
. scripts/screenshot-common.sh

cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSRV_BUILD_BENCH=OFF >/dev/null
cmake --build "$DIR" --parallel "$JOBS"
cmake --install "$DIR" --prefix "$work/prefix" >/dev/null
cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/examples" --parallel "$JOBS" --target qml_desk >/dev/null

start_srvd_and_display

# Two processes; the desk opens the first, whose job computes for half a minute (the demo
# solver's 100 ticks of 0.3 s).
srvctl="$DIR/tools/srvctl/srvctl"
id=$("$srvctl" --url "$url" create --name run1 --solver Vorn --params "--ticks 100 --demo qml")
"$srvctl" --url "$url" create --name run2 --solver Quilex --params "--ticks 3" >/dev/null
cp "$DEMO/input.txt" "$work/input.txt"

# The software scene graph: the same picture with or without OpenGL under Xvfb.
DISPLAY=$display QT_QUICK_BACKEND=software XDG_CONFIG_HOME="$work/config" SRV_URL="$url" \
    SRV_DOWNLOAD_DIR="$work/downloads" "$work/examples/qml_desk" --connect --open "$id" \
    --upload "$work/input.txt" --start >"$work/desk.log" 2>&1 &
desk_pid=$!

# Wait until the job has written a few lines and the desk has fetched them.
tries=0
while ! grep -qs "tick 8" "$work/data/processes/$id/stdout.txt"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$desk_pid" 2>/dev/null; then
        echo "screenshot: the job did not run" >&2
        cat "$work/desk.log" >&2
        exit 1
    fi
    sleep 0.1
done
sleep 1
capture_window "QML desk - run1"
