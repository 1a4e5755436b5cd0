#!/bin/sh
# Installs what is needed, builds, and starts the server in the foreground on the example configuration.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -DCV_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/cv_dazo2 conf/cv_serv.conf
