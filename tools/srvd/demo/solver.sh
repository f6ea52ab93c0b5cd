#!/bin/sh
# Demo solver: run by srvd in the process's file area, with the process's "params" as
# arguments. Reads input.txt, writes results/out.txt, and fails with exit status 3
# when the input is missing.
set -eu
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
