#!/usr/bin/env bash
# The project's test command: installs what is missing, configures and builds
# from scratch in build/, runs the whole test suite, then the demo (the main
# job on the example configuration). Fails when any test or the demo fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
rm -rf build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The README's second command, on the build just made: a baseline of this
# host with the example configuration and a check that reports a change.
scripts/demo.sh
