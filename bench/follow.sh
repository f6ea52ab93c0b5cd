#!/bin/sh
# Peak memory of srvctl following a large file: "srvctl tail -f" of a file that is already
# whole (the job is not running, so it fetches everything and ends), beside "srvctl get" of
# the same file, against srvd on 127.0.0.1. Prints time and peak RSS (GNU time). Run from
# the project root after a build (BUILD_DIR, default build-bench).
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

run() { # label command...
    label=$1
    shift
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out/stdout" 2>"$work/err" || echo "  failed: $(tail -1 "$work/err")"
    end=$(date +%s.%N)
    same=no
    cmp -s "$work/in/big.bin" "$work/out/stdout" && same=yes
    [ -f "$work/out/big.bin" ] && cmp -s "$work/in/big.bin" "$work/out/big.bin" && same=yes
    python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print(f'| $label | {s:.2f} | {int(sys.argv[3])/1024:.0f} | $same |')" \
        "$start" "$end" "$(cat "$work/rss")"
    rm -f "$work/out/big.bin" "$work/out/stdout"
}
echo "| $MIB MiB file | s | peak RSS MiB | byte-identical |"
echo "|---|---|---|---|"
run "srvctl tail -f (to stdout)" "$SRVCTL" --url "$url" --single tail -f --interval 0.1 big.bin
run "srvctl get --stdout" "$SRVCTL" --url "$url" --single get --stdout big.bin
run "srvctl get --dir" "$SRVCTL" --url "$url" --single get --dir "$work/out" big.bin
