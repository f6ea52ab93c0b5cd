#!/bin/sh
# The documentation checks in one command, without building the library: configures
# build-docs/ (no tools, benchmarks or tests), runs Doxygen on the public headers with
# warnings as errors (target docs; the pages land in build-docs/docs/html/index.html),
# then checks that the README's C++ blocks equal the examples they are taken from.
# SRV_QT_MAJOR=6 configures against Qt 6 instead (the same headers, the same pages).
set -eu
cd "$(dirname "$0")/.."
DIR=${DOCS_BUILD_DIR:-build-docs}
cmake -S . -B "$DIR" -G Ninja -DSRV_QT_MAJOR="${SRV_QT_MAJOR:-5}" -DBUILD_TESTING=OFF \
    -DSRV_BUILD_TOOLS=OFF -DSRV_BUILD_BENCH=OFF >/dev/null
cmake --build "$DIR" --target docs
python3 docs/check_readme_snippets.py .
