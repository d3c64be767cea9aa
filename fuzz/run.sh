#!/usr/bin/env bash
# Builds the control-file parser's fuzz target with clang 14 and runs it for
# the given number of seconds (default 120). A crash, leak, hang or
# sanitizer report ends the script with a non-zero status and leaves the
# input that caused it in build-fuzz/artifacts/.
#
#   bash fuzz/run.sh 300
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
root=$(pwd)

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDELTAMEND_FUZZ=ON -DDELTAMEND_TESTS=OFF -DDELTAMEND_BENCH=OFF -DDELTAMEND_UPDATER=OFF
cmake --build build-fuzz -j "$(nproc)" --target control_file_parse_fuzz

# The fuzzer adds what it finds to its corpus: work on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus "$work/corpus"
mkdir -p build-fuzz/artifacts

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$root/build-fuzz/fuzz/control_file_parse_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -dict="$root/fuzz/control_file.dict" -artifact_prefix="$root/build-fuzz/artifacts/" \
  -print_final_stats=1 "$work/corpus"
