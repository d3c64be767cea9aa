#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: once in a plain
# build, then builds again with the tests off (as packagers do), runs the
# fuzz targets for a bounded time in all (their build, with clang, also
# checks the lock annotations: -Werror=thread-safety), then every test
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
# The plain build uses Ninja and the sanitizer build CMake's default
# generator, so that both keep working.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# As packagers build: without the tests, in a folder of its own. The
# deliverables and the benchmarks must build without the tests' folder.
cmake -S . -B build-notests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDELTAMEND_TESTS=OFF
cmake --build build-notests -j "$jobs"

if [ -f fuzz/run.sh ]; then bash fuzz/run.sh "${FUZZ_SECONDS:-120}"; fi

# A folder of its own: a build folder keeps the generator it was first
# configured with, and build-asan may already be a Ninja one.
cmake -S . -B build-asan-make -DCMAKE_BUILD_TYPE=Debug -DDELTAMEND_SANITIZE=ON -DDELTAMEND_BENCH=OFF
cmake --build build-asan-make -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan-make --output-on-failure -j "$jobs"
