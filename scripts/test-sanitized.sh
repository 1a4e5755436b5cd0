#!/bin/sh
# Builds every test a second time under AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan) and runs
# them. The first report ends the process that made it: a test process then fails, and a server started by an
# end-to-end test fails that test through its harness, which reads the server's standard error.
# Needs what scripts/test.sh installs.
set -e
cd "$(dirname "$0")/.."
build=build-asan
# GCC 12 warns "may be used uninitialized" inside libstdc++'s std::regex once the sanitizers instrument it (the tests
# use regex); the warning is the compiler's own false report, and the plain build keeps it on.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The sanitizer runtime needs free descriptors of its own (it checks memory through a pipe before a type check);
# a test that takes every descriptor on purpose cannot be judged under it. It runs in the plain stage.
excluded='^RunnerConstruction\.NoDescriptorForTheWakeupPipeGivesTheOperatorHint$'
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E "$excluded"
