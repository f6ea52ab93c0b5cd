#!/bin/sh
# Mirroring a file area: 100 files (64 MiB in all), of which 10 then grow by 1 MiB each.
# Compares `srvctl sync` of the grown area with downloading every file again, in both
# layouts, against srvd on 127.0.0.1: bytes moved and time. Run from the project root
# after a build (BUILD_DIR, default build-bench).
set -eu
cd "$(dirname "$0")/.."
. bench/srvd-session.sh

mkdir -p "$work/area"
i=0
while [ $i -lt 100 ]; do
    head -c 671088 /dev/urandom > "$work/area/f$i.bin"   # 100 x 655 KiB = 64 MiB
    i=$((i + 1))
done
now() { date +%s.%N; }

echo "| layout | workload | s | bytes moved |"
echo "|---|---|---|---|"
for layout in process single; do
    if [ $layout = single ]; then
        ctl() { "$SRVCTL" --url "http://127.0.0.1:$port/single" --single "$@"; }
        ctl create --solver Vorn >/dev/null
    else
        id=$("$SRVCTL" --url "http://127.0.0.1:$port/" create --solver Vorn --name bench | sed 's/.* //')
        ctl() { cmd=$1; shift; "$SRVCTL" --url "http://127.0.0.1:$port/" "$cmd" --process "$id" --name bench "$@"; }
    fi
    cp -r "$work/area" "$work/upload"
    (cd "$work/upload" && ctl put ./*.bin >/dev/null)
    rm -rf "$work/mirror" && ctl sync --dir "$work/mirror" >/dev/null
    # Ten files grow by 1 MiB: the service gets the longer versions.
    i=0
    while [ $i -lt 10 ]; do
        head -c 1048576 /dev/urandom >> "$work/upload/f$i.bin"
        i=$((i + 1))
    done
    (cd "$work/upload" && ctl put f0.bin f1.bin f2.bin f3.bin f4.bin f5.bin f6.bin f7.bin f8.bin f9.bin >/dev/null)
    start=$(now)
    line=$(ctl sync --dir "$work/mirror")
    end=$(now)
    moved=$(echo "$line" | sed 's/.*(\([0-9]*\) bytes moved).*/\1/')
    echo "| $layout | sync after 10 files grew by 1 MiB | $(awk "BEGIN { printf \"%.3f\", $end - $start }") | $moved |"
    for f in "$work"/upload/*.bin; do cmp -s "$f" "$work/mirror/$(basename "$f")" || echo "  differs: $f"; done
    rm -rf "$work/again" && mkdir -p "$work/again"
    names=$(cd "$work/upload" && ls ./*.bin | sed 's|^\./||')
    start=$(now)
    # shellcheck disable=SC2086
    ctl get --dir "$work/again" $names >/dev/null
    end=$(now)
    echo "| $layout | download every file again | $(awk "BEGIN { printf \"%.3f\", $end - $start }") | $(du -cb "$work"/again/*.bin | tail -1 | cut -f1) |"
    rm -rf "$work/upload"
done
