#!/bin/sh
# Builds every test under ThreadSanitizer (in build-tsan) and runs them; the first report ends the process that made
# it (a server started by an end-to-end test fails that test through its harness). Races that are benign by design
# are listed with their reasons in scripts/tsan.supp. Not part of CI. Needs what scripts/test.sh installs.
set -e
cd "$(dirname "$0")/.."
build=build-tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j"$(nproc)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
