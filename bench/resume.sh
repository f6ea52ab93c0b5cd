#!/bin/sh
# A 1 GiB download through a proxy that breaks the connection after every 100 MiB, beside
# the same download through the same proxy unbroken: srvctl get with its default retries
# against srvd on 127.0.0.1. Prints time, bytes carried and whether the file came out
# byte-identical. Run from the project root after a build (BUILD_DIR, default build-bench).
#   sh bench/resume.sh [MiB]        (default 1024)
set -eu
cd "$(dirname "$0")/.."
MIB=${1:-1024}
. bench/srvd-session.sh
url="http://127.0.0.1:$(cat "$work/srvd.port")/single"
mkdir -p "$work/in"
head -c $((MIB * 1024 * 1024)) /dev/urandom > "$work/in/big.bin"
"$SRVCTL" --url "$url" --single create --solver Vorn >/dev/null
(cd "$work/in" && "$SRVCTL" --url "$url" --single put big.bin >/dev/null)

run() { # label cut-every
    rm -f "$work/proxy.port" "$work/proxy.stats"
    python3 bench/cutting_proxy.py --upstream "127.0.0.1:$(cat "$work/srvd.port")" --cut-every "$2" \
        --port-file "$work/proxy.port" --stats-file "$work/proxy.stats" &
    proxy=$!
    while [ ! -s "$work/proxy.port" ]; do sleep 0.1; done
    rm -rf "$work/out" && mkdir -p "$work/out"
    start=$(date +%s.%N)
    (cd "$work/out" && "$SRVCTL" --url "http://127.0.0.1:$(cat "$work/proxy.port")/single" --single \
        get big.bin 2>"$work/get.err" >/dev/null) || echo "  srvctl failed: $(tail -1 "$work/get.err")"
    end=$(date +%s.%N)
    kill -TERM "$proxy"; wait "$proxy" 2>/dev/null || true
    same=no; cmp -s "$work/in/big.bin" "$work/out/big.bin" && same=yes
    retries=$(grep -c retrying "$work/get.err" || true)
    python3 - "$1" "$start" "$end" "$work/proxy.stats" "$same" "$retries" "$MIB" <<'PY'
import json, sys
label, start, end, stats_file, same, retries, mib = sys.argv[1:]
stats = json.load(open(stats_file))
size = int(mib) * 1024 * 1024
seconds = float(end) - float(start)
print(f"| {label} | {seconds:.2f} | {size / seconds / 1e6:.0f} | {stats['bytes_to_client'] / size:.4f}x | "
      f"{stats['cuts']} | {retries} | {same} |")
PY
}
echo "| $MIB MiB download through the proxy | s | MB/s | bytes carried / file | cuts | retries | byte-identical |"
echo "|---|---|---|---|---|---|---|"
run "unbroken" 0
run "cut every 100 MiB" $((100 * 1024 * 1024))
