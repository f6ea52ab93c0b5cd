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
# Qt Qml and Qt Quick: the QML module SrvClient, the QML desk example and its test, with
# the QML modules the example imports (Controls, Layouts, Dialogs, Window; Qt 5's file
# dialog is written with Controls 1, folder list and settings).
$SUDO apt-get install -y -qq --no-install-recommends \
    qtdeclarative5-dev qtquickcontrols2-5-dev qt6-declarative-dev \
    qml-module-qtquick2 qml-module-qtquick-controls2 qml-module-qtquick-templates2 qml-module-qtquick-layouts \
    qml-module-qtquick-dialogs qml-module-qtquick-window2 qml-module-qtquick-controls \
    qml-module-qt-labs-folderlistmodel qml-module-qt-labs-settings \
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts \
    qml6-module-qtquick-dialogs qml6-module-qtquick-window qml6-module-qtqml-workerscript \
    qml6-module-qt-labs-folderlistmodel >/dev/null
# nginx: the deployment behind a reverse proxy (tools/srvd/deploy) and its end-to-end
# test, which starts nginx itself with a configuration of its own.
$SUDO apt-get install -y -qq --no-install-recommends nginx >/dev/null
# help2man: srvctl's man page, made from its help.
$SUDO apt-get install -y -qq --no-install-recommends help2man >/dev/null
# Slurm's controller, node daemon and commands: srvd's Slurm runner, and the tests that
# start a throwaway single-node cluster of their own.
$SUDO apt-get install -y -qq --no-install-recommends \
    slurmctld slurmd slurm-client munge >/dev/null
