#!/bin/sh
# 1000 sequential job-status queries against srvd, one connection each client: the status
# of a process without a job (69 bytes, the smallest answer a client polls for) through
# curl (identity, and asking for gzip and br as Qt 6 does) and through the library built
# against Qt 5 and Qt 6; RUNS runs (default 5) of each, medians in microseconds per query.
#
#   BUILD_DIR=build-bench BUILD_DIR_QT6=build-bench-qt6 sh bench/srvd-status.sh
#
# From the project root; the two build trees must hold bench/srvbench (srvd is built into
# BUILD_DIR when missing).
set -eu
. bench/srvd-session.sh
RUNS=${RUNS:-5}
SB5=$(pwd)/$BUILD_DIR/bench/srvbench
SB6=$(pwd)/${BUILD_DIR_QT6:-build-bench-qt6}/bench/srvbench
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"name":"n","type":"Vorn"}' \
    "http://127.0.0.1:$port/single/param"
url="http://127.0.0.1:$port/single/"
i=0
: > "$work/urls"
while [ $i -lt 1000 ]; do echo "url = \"$url\"" >> "$work/urls"; echo "output = /dev/null" >> "$work/urls"; i=$((i + 1)); done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
curl_run() { # extra curl options
    start=$(date +%s%N)
    curl -s "$@" -K "$work/urls"
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
lib_run() { # srvbench
    "$1" status --port "$port" --single --base single --count 1000 | sed -n 's/.*us_per_request=\([0-9.]*\).*/\1/p'
}
printf '| client | us per status query |\n|---|---|\n'
for row in identity compressed qt5 qt6; do
    r=0
    : > "$work/times"
    while [ $r -lt "$RUNS" ]; do
        case $row in
        identity) curl_run >> "$work/times" ;;
        compressed) curl_run -H 'Accept-Encoding: zstd, br, gzip, deflate' >> "$work/times" ;;
        qt5) lib_run "$SB5" >> "$work/times" ;;
        qt6) lib_run "$SB6" >> "$work/times" ;;
        esac
        r=$((r + 1))
    done
    # curl rows are milliseconds for 1000 queries: the same number in microseconds per query.
    printf '| %s | %s |\n' "$row" "$(median < "$work/times")"
done
