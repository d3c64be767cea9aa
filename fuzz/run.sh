#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 and runs each in turn, the given
# number of seconds (default 120) shared among them: the control-file
# parser, the HTTP date and MTime readers, URL parsing and resolution, and
# the command-line parser with its -A values. Each starts from its seed
# corpus in fuzz/corpus/<target>/ and its dictionary fuzz/<target>.dict. A
# crash, leak, hang, failed check or sanitizer report ends the script with a
# non-zero status and leaves the input that caused it in
# build-fuzz/artifacts/.
#
#   bash fuzz/run.sh 300
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
root=$(pwd)
targets=(control_file_parse http_date uri flags)
# The control file is the largest input: it gets what the others leave over.
each=$((seconds / (${#targets[@]} + 1)))
if [ "$each" -lt 1 ]; then each=1; fi

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDELTAMEND_FUZZ=ON -DDELTAMEND_TESTS=OFF -DDELTAMEND_BENCH=OFF -DDELTAMEND_UPDATER=OFF
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# The fuzzer adds what it finds to its corpus: work on a copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus "$work/corpus"
mkdir -p build-fuzz/artifacts

for t in "${targets[@]}"; do
  time=$each
  maxlen=4096
  if [ "$t" = control_file_parse ]; then
    time=$((seconds - each * (${#targets[@]} - 1)))
    maxlen=65536
  fi
  if [ "$time" -lt 1 ]; then time=1; fi
  echo "== ${t}_fuzz: ${time} s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/build-fuzz/fuzz/${t}_fuzz" \
    -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" \
    -dict="$root/fuzz/$t.dict" -artifact_prefix="$root/build-fuzz/artifacts/${t}-" \
    -print_final_stats=1 "$work/corpus/$t"
done
