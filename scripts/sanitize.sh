#!/usr/bin/env bash
# Builds both test programs with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-sanitize/ and runs them. Any sanitizer report fails the run.
# Tests that load SQLCipher with RTLD_DEEPBIND skip themselves here (the
# sanitizer runtime refuses that flag) and say so in the output.
#   scripts/sanitize.sh [extra gtest arguments, e.g. --gtest_filter=Syslog*]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON
cmake --build build-sanitize -j"$(nproc)" --target core_tests im_tests im orv_lua

export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
status=0
for program in core_tests im_tests; do
    echo "== $program"
    (cd build-sanitize && "bin/$program" "$@") || status=1
done
exit $status
