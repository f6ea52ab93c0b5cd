#!/bin/sh
# Installs every Debian package that the build, the tests and the tools need.
set -eu
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config \
    qtbase5-dev qtbase5-dev-tools qt6-base-dev qt6-base-dev-tools \
    libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libbrotli-dev \
    clang libclang-rt-14-dev python3 doxygen \
    xvfb x11-apps imagemagick fonts-dejavu-core >/dev/null
# Qt GUI's platform interface: tst_service queues real window-system input for the
# synchronous wait to hold back.
$SUDO apt-get install -y -qq --no-install-recommends qtbase5-private-dev qt6-base-private-dev >/dev/null
# nginx: the deployment behind a reverse proxy (tools/srvd/deploy) and its end-to-end
# test, which starts nginx itself with a configuration of its own.
$SUDO apt-get install -y -qq --no-install-recommends nginx >/dev/null
# help2man: srvctl's man page, made from its help.
$SUDO apt-get install -y -qq --no-install-recommends help2man >/dev/null
# Slurm's controller, node daemon and commands: srvd's Slurm runner, and the tests that
# start a throwaway single-node cluster of their own.
$SUDO apt-get install -y -qq --no-install-recommends \
    slurmctld slurmd slurm-client munge >/dev/null
