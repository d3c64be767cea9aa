#!/usr/bin/env bash
# Builds (if needed) and runs the benchmarks in a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target deltamend_bench
exec build/deltamend_bench "$@"
