#!/bin/sh
# Demo solver: run by srvd in the process's file area, with the process's "params" as
# arguments. Reads input.txt, writes results/out.txt, and fails with exit status 3
# when the input is missing.
set -eu
# With "--ticks N" among the parameters it first writes N lines to stdout, one every
# 0.3 s, as a long computation reports its progress.
ticks=0
previous=""
for argument in "$@"; do
    [ "$previous" = "--ticks" ] && ticks=$argument
    previous=$argument
done
i=1
while [ "$i" -le "$ticks" ]; do
    echo "tick $i"
    sleep 0.3
    i=$((i + 1))
done
if [ ! -f input.txt ]; then
    echo "solver: input.txt is missing" >&2
    exit 3
fi
mkdir -p results
{
    echo "solver: $(wc -l < input.txt | tr -d ' ') lines, parameters: $*"
    tr 'a-z' 'A-Z' < input.txt
} > results/out.txt
echo "solver: wrote results/out.txt"
