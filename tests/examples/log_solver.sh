#!/bin/sh
# A job that writes its log over about a second: ten numbered lines, 0.1 s apart.
set -eu
i=1
while [ "$i" -le 10 ]; do
    echo "step $i of 10" >> log.txt
    sleep 0.1
    i=$((i + 1))
done
