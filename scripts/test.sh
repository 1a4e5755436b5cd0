#!/bin/sh
# Installs what is needed, builds everything and runs every test.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
