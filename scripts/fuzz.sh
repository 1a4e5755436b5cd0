#!/bin/sh
# Runs one fuzz target with libFuzzer for SECONDS (default 60), built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz. The target's seed corpus is tests/fuzz/TARGET/; new inputs it finds go to
# build-fuzz/corpus/TARGET/, a crashing input to build-fuzz/crashes/ (copy it into the seed corpus once it is
# mended, so the replay in the tests keeps it fixed). Further arguments go to libFuzzer (e.g. -jobs=4).
# Usage: scripts/fuzz.sh TARGET [SECONDS [LIBFUZZER_OPTION...]]   Targets: the .cpp files of tests/fuzz/ but
# fuzzSupport and replayMain.
set -e
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ ! -f "tests/fuzz/$1.cpp" ] || [ "$1" = fuzzSupport ] || [ "$1" = replayMain ]; then
    echo "usage: $0 TARGET [SECONDS [LIBFUZZER_OPTION...]]; targets:" >&2
    ls tests/fuzz/*.cpp | sed 's#.*/##; s#\.cpp$##' | grep -v -e fuzzSupport -e replayMain >&2
    exit 2
fi
target=$1
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift 1
# A target's dictionary (tests/fuzz/TARGET.dict: the tokens of its format) steers the mutations when there is one.
[ -f "tests/fuzz/$target.dict" ] && set -- -dict="tests/fuzz/$target.dict" "$@"
if ! command -v clang++ >/dev/null || [ -z "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer-*.a' 2>/dev/null)" ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang libclang-rt-dev
fi
sh scripts/deps.sh
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_BUILD_TESTS=OFF \
    -DCV_BUILD_FUZZERS=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "fuzz_$target"
mkdir -p "$build/corpus/$target" "$build/crashes"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/crashes/$target-" -print_final_stats=1 "$@" "$build/corpus/$target" "tests/fuzz/$target"
