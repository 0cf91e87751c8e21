#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan),
# then the concurrency tests under ThreadSanitizer (build/tsan), with warnings as errors.
# Any finding stops the test that met it, and the script exits non-zero.
#
#   TARVEX_SANITIZER_CXX  compiler (default clang++; g++ works too)
#   TARVEX_JOBS           parallel build and test jobs (default: all cores)
#   TARVEX_SANITIZERS     which runs: "asan tsan" (default), or one of them
#   TARVEX_ASAN_SKIP      labels the ASan run leaves out (a ctest -LE pattern; default none)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${TARVEX_SANITIZER_CXX:-$(command -v clang++ || command -v clang++-14 || echo clang++)}
jobs=${TARVEX_JOBS:-$(nproc)}
runs=${TARVEX_SANITIZERS:-asan tsan}
skip=${TARVEX_ASAN_SKIP:-}

# Findings end the process with a report; leaks are findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
if [ -n "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
fi

configure() {
    local dir=$1 sanitize=$2
    # -O1 keeps the instrumented tests quick while stack traces stay readable.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTARVEX_SANITIZE="$sanitize" -DTARVEX_WERROR=ON >/dev/null
}

seconds() { echo $(( $(date +%s) - $1 )); }

for run in $runs; do
    start=$(date +%s)
    case $run in
        asan)
            echo "== asan: ASan+UBSan ($cxx), the whole suite${skip:+ but -LE $skip}"
            configure build/asan address,undefined
            cmake --build build/asan -j "$jobs"
            ctest --test-dir build/asan -j "$jobs" --output-on-failure ${skip:+-LE "$skip"}
            ;;
        tsan)
            echo "== tsan: TSan ($cxx), the concurrency tests"
            configure build/tsan thread
            cmake --build build/tsan -j "$jobs" --target tarvex_concurrency_tests
            ctest --test-dir build/tsan -j "$jobs" -L concurrency --output-on-failure
            ;;
        *)
            echo "run-sanitizers.sh: unknown run '$run' (asan, tsan)" >&2
            exit 2
            ;;
    esac
    echo "== $run: passed in $(seconds "$start") s"
done
