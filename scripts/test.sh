#!/bin/sh
# Installs what is needed, builds everything and runs every test.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
# The run command configures the same folder without tests: ask for them again, and fail when none are found.
cmake -S . -B build -DCV_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"
