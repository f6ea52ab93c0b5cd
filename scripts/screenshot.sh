#!/bin/sh
# A picture of srvdesk at work: builds srvd, srvctl and srvdesk into build-demo/, starts
# srvd with the demo configuration (tools/srvd/demo) on a free loopback port and an X
# server without a screen (Xvfb), sets up a process whose job runs for a while (srvctl),
# opens it in srvdesk with a large upload, and while that upload is under way saves the
# window as docs/srvdesk.png (xwd, ImageMagick's convert).
# Run scripts/install-deps.sh first on a fresh machine. SCREENSHOT_OUT names another file.
set -eu
cd "$(dirname "$0")/.."
DIR=${DEMO_BUILD_DIR:-build-demo}
OUT=${SCREENSHOT_OUT:-docs/srvdesk.png}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
. scripts/screenshot-common.sh

cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSRV_BUILD_BENCH=OFF >/dev/null
cmake --build "$DIR" --parallel "$JOBS" --target srvd srvctl srvdesk
start_srvd_and_display

# A process whose job computes for half a minute (the demo solver's 100 ticks of 0.3 s),
# its input already in place.
srvctl="$DIR/tools/srvctl/srvctl"
id=$("$srvctl" --url "$url" create --name run1 --solver Vorn --params "--ticks 100 --demo desktop")
"$srvctl" --url "$url" put --process "$id" --name run1 "$DEMO/input.txt" >/dev/null
"$srvctl" --url "$url" start --process "$id" --name run1 >/dev/null

# A large upload, so that the picture catches it moving.
head -c 800000000 /dev/zero >"$work/mesh.dat"
cp "$DEMO/input.txt" "$work/parameters.txt"

DISPLAY=$display XDG_CONFIG_HOME="$work/config" "$DIR/tools/srvdesk/srvdesk" --url "$url" --user demo \
    --open "$id" --process-name run1 --upload "$work/parameters.txt" --upload "$work/mesh.dat" \
    >"$work/srvdesk.log" 2>&1 &
desk_pid=$!

# Hold srvd still once part of the upload has arrived: the progress bar stays where it is
# while the picture is taken.
tries=0
while [ "$(du -sb "$work/data" | cut -f1)" -lt 150000000 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$desk_pid" 2>/dev/null; then
        echo "screenshot: the upload did not start" >&2
        cat "$work/srvdesk.log" >&2
        exit 1
    fi
    sleep 0.02
done
kill -STOP "$srvd_pid"
sleep 1.5
capture_window srvdesk
kill -CONT "$srvd_pid"
