#!/bin/sh
# Test solver that runs until it is stopped: it writes running.txt once it runs, and
# stopped.txt when it is asked to end with SIGTERM (a forced stop leaves none).
trap 'echo "stopped gently" > stopped.txt; exit 0' TERM
echo running > running.txt
sleep 300 &
wait
