# shellcheck shell=sh
# Sourced by the screenshot scripts from the project root, with DIR (the build tree) and
# OUT (the picture) set: a scratch directory $work removed on exit together with every
# program started here (its id in srvd_pid, xvfb_pid or desk_pid), srvd with the demo
# configuration on a free loopback port, an X server without a screen (Xvfb), and the
# capture of one window (xwd, ImageMagick's convert).
DEMO=tools/srvd/demo

work=$(mktemp -d)
srvd_pid=
xvfb_pid=
desk_pid=
cleanup() {
    for pid in $desk_pid $srvd_pid $xvfb_pid; do
        # A program held still (SIGSTOP) goes on first, so that it can end.
        kill -CONT "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for_file FILE PID NAME: waits until FILE has content, for at most ten seconds and
# as long as process PID (NAME in the message) lives.
wait_for_file() {
    tries=0
    while [ ! -s "$1" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$2" 2>/dev/null; then
            echo "screenshot: $3 did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
}

# Starts srvd of $DIR on a free port with its data in $work/data, and Xvfb; sets url (the
# service's address) and display.
start_srvd_and_display() {
    "$DIR/tools/srvd/srvd" --config "$DEMO/srvd-demo.json" --data-dir "$work/data" --port 0 \
        --port-file "$work/port" >"$work/srvd.log" 2>&1 &
    srvd_pid=$!
    wait_for_file "$work/port" "$srvd_pid" srvd
    # shellcheck disable=SC2034 # used by the script that sources this one
    url="http://127.0.0.1:$(cat "$work/port")/"

    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    wait_for_file "$work/display" "$xvfb_pid" Xvfb
    display=":$(cat "$work/display")"
}

# capture_window TITLE: saves the window titled TITLE as $OUT.
capture_window() {
    mkdir -p "$(dirname "$OUT")"
    DISPLAY=$display xwd -silent -name "$1" | convert xwd:- "png:$OUT"
    echo "screenshot: saved $OUT"
}
