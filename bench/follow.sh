#!/bin/sh
# Peak memory of srvctl following a large file: "srvctl tail -f" of a file that is already
# whole (the job is not running, so it fetches everything and ends), beside "srvctl get" of
# the same file to stdout and to a directory, and curl for contrast, against srvd on
# 127.0.0.1. Prints the medians of 3 runs of time and peak RSS (GNU time). Run from the
# project root after a build (BUILD_DIR, default build-bench).
#   sh bench/follow.sh [MiB]        (default 1024)
set -eu
cd "$(dirname "$0")/.."
MIB=${1:-1024}
. bench/srvd-session.sh
url="http://127.0.0.1:$(cat "$work/srvd.port")/single"
mkdir -p "$work/in" "$work/out"
head -c $((MIB * 1024 * 1024)) /dev/urandom > "$work/in/big.bin"
"$SRVCTL" --url "$url" --single create --solver Vorn >/dev/null
(cd "$work/in" && "$SRVCTL" --url "$url" --single put big.bin >/dev/null)

# Runs the command three times with its stdout on OUTPUT (a file compared with the input,
# or /dev/null) and prints the medians of the time and of the peak RSS.
run() { # label output command...
    label=$1
    output=$2
    shift 2
    : >"$work/runs"
    same=-
    for attempt in 1 2 3; do
        start=$(date +%s.%N)
        /usr/bin/time -f %M -o "$work/rss" "$@" >"$output" 2>"$work/err" || echo "  failed: $(tail -1 "$work/err")"
        end=$(date +%s.%N)
        echo "$start $end $(cat "$work/rss")" >>"$work/runs"
        copy=$output
        [ -f "$work/out/big.bin" ] && copy=$work/out/big.bin
        if [ "$copy" != /dev/null ] && [ "$same" != no ]; then
            same=no
            cmp -s "$work/in/big.bin" "$copy" && same=yes
        fi
        rm -f "$work/out/big.bin" "$work/out/stdout"
    done
    python3 -c "
import statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
seconds = statistics.median(float(end) - float(start) for start, end, _ in runs)
rss = statistics.median(int(kib) for _, _, kib in runs) / 1024
print(f'| $label | {seconds:.2f} | {rss:.0f} | $same |')" "$work/runs"
}
echo "| $MIB MiB file, medians of 3 | s | peak RSS MiB | byte-identical |"
echo "|---|---|---|---|"
run "srvctl tail -f (stdout to a file)" "$work/out/stdout" "$SRVCTL" --url "$url" --single tail -f --interval 0.1 big.bin
run "srvctl get --stdout (to a file)" "$work/out/stdout" "$SRVCTL" --url "$url" --single get --stdout big.bin
run "srvctl get --stdout > /dev/null" /dev/null "$SRVCTL" --url "$url" --single get --stdout big.bin
run "srvctl get --dir" /dev/null "$SRVCTL" --url "$url" --single get --dir "$work/out" big.bin
run "curl -o /dev/null (for contrast)" /dev/null curl -sS -o /dev/null "$url/files/big.bin"
