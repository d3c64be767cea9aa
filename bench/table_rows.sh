#!/usr/bin/env bash
# Times two whole updates through the library's entry against the tools a
# user would otherwise run, and prints each update's time over the
# reference's:
#  - a 256 MiB target with 5 % of its 2 KiB blocks changed, seeded from the
#    old version and fetched from nginx on loopback, against curl of the whole
#    file plus sha1sum of it;
#  - a 3 GiB image with 8 MiB changed, 4 KiB blocks, against sha1sum of the
#    3 GiB image;
#  - the peak memory of an update of a zero-padded 2 GiB image (64 MiB of
#    data, zeros behind) in 1 KiB blocks beside that of a 2 GiB image of
#    distinct blocks, the same 2 Mi blocks, each from an old version with
#    8 MiB of its data changed, against the bound the README states.
# Needs about 10 GiB in TMPDIR (or /tmp). Usage: bench/table_rows.sh [row...]
# (rows 3, 4 and 5 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target deltamend ctlwriter zsync_driver >/dev/null
lib="$PWD/build/libdeltamend.so"
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(3 4 5)

work="$(mktemp -d "${TMPDIR:-/tmp}/deltamend-rows.XXXXXX")"
chmod 0755 "$work"
site="$work/site"
mkdir -p "$site" "$work/nginx"
. scripts/serve-site.sh
finish() {
  stop_site
  if [ -n "${ROWS_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap finish EXIT

echo up >"$site/up"
serve_site "$site" "$work/nginx" up || { echo "nginx did not start" >&2; exit 1; }
port=$site_port

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }

# new FILE made from OLD with COUNT pieces of SIZE bytes replaced at random
# offsets that are multiples of SIZE.
change_blocks() {
  python3 - "$@" <<'PY'
import os, random, shutil, sys
old, new, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
shutil.copyfile(old, new)
blocks = os.path.getsize(old) // size
rng = random.Random(1)
with open(new, "r+b") as f:
    for b in sorted(rng.sample(range(blocks), count)):
        f.seek(b * size)
        f.write(os.urandom(size))
PY
}

run_update() {  # name seed out: the update's seconds on standard output
  local name=$1 seed=$2 out=$3 t0 t1
  rm -f "$out" "$out.part"
  t0=$(now)
  build/zsync_driver "$lib" zsync -q -i "$seed" -o "$out" \
    "http://127.0.0.1:$port/$name.zsync" >/dev/null 2>"$work/update.log" ||
    { cat "$work/update.log" >&2; exit 1; }
  t1=$(now)
  cmp -s "$out" "$site/$name" || { echo "$name: the update differs from the target" >&2; exit 1; }
  seconds "$t0" "$t1"
}

# peak CMD...: runs CMD with its output to $work/update.log and prints its
# peak resident memory in KiB and its seconds.
peak() {
  python3 - "$work/update.log" "$@" <<'PY'
import resource, subprocess, sys, time
t0 = time.monotonic()
with open(sys.argv[1], "w") as log:
    rc = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=log).returncode
seconds = time.monotonic() - t0
if rc != 0:
    sys.exit(rc)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, "%.2f" % seconds)
PY
}

report() {  # label update reference
  printf '  %-58s %7.2f s / %7.2f s = %.2f\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
}

echo "rows of the speed table, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg):"
for row in "${rows[@]}"; do
  case $row in
    3)
      head -c $((256 << 20)) /dev/urandom >"$work/old3"
      change_blocks "$work/old3" "$site/row3" 2048 $((131072 / 20))
      build/ctlwriter -o "$site/row3.zsync" -u row3 -f row3 -b 2048 -l 2,2,4 --sha1 "$site/row3"
      t=$(run_update row3 "$work/old3" "$work/out3")
      t0=$(now)
      curl -s -o "$work/curl3" "http://127.0.0.1:$port/row3"
      sha1sum "$work/curl3" >/dev/null
      r=$(seconds "$t0" "$(now)")
      report "256 MiB, 5 % of 2 KiB blocks changed / curl + sha1sum" "$t" "$r"
      rm -f "$work/old3" "$work/out3" "$work/curl3" "$site/row3"
      ;;
    4)
      head -c $((3 << 30)) /dev/urandom >"$work/old4"
      cp "$work/old4" "$site/row4"
      head -c $((8 << 20)) /dev/urandom |
        dd of="$site/row4" bs=1M seek=1500 conv=notrunc status=none
      build/ctlwriter -o "$site/row4.zsync" -u row4 -f row4 -b 4096 -l 2,3,5 --sha1 "$site/row4"
      t=$(run_update row4 "$work/old4" "$work/out4")
      t0=$(now)
      sha1sum "$site/row4" >/dev/null
      r=$(seconds "$t0" "$(now)")
      report "3 GiB image, 8 MiB changed, 4 KiB blocks / sha1sum" "$t" "$r"
      rm -f "$work/old4" "$work/out4" "$site/row4"
      ;;
    5)
      blocks=$((2 << 20))
      own=$(peak build/zsync_driver "$lib" zsync -V | cut -d' ' -f1)
      bound=$((own + 48 * blocks / 1024 + (64 << 10)))
      echo "  2 Mi blocks of 1 KiB, 8 MiB of data changed: peak memory (the program" \
        "alone $((own >> 10)) MiB, the README's bound $((bound >> 10)) MiB)"
      head -c $((64 << 20)) /dev/urandom >"$site/row5z"
      truncate -s $((blocks << 10)) "$site/row5z"
      head -c $((blocks << 10)) /dev/urandom >"$site/row5d"
      for kind in z d; do
        name=row5$kind
        cp --sparse=always "$site/$name" "$work/old5"
        head -c $((8 << 20)) /dev/urandom |
          dd of="$work/old5" bs=1M seek=16 conv=notrunc status=none
        build/ctlwriter -o "$site/$name.zsync" -u "$name" -f "$name" -b 1024 -l 2,2,4 --sha1 \
          "$site/$name"
        rm -f "$work/out5" "$work/out5.part"
        read -r kib t < <(peak build/zsync_driver "$lib" zsync -q -i "$work/old5" -o "$work/out5" \
          "http://127.0.0.1:$port/$name.zsync") ||
          { cat "$work/update.log" >&2; exit 1; }
        cmp -s "$work/out5" "$site/$name" ||
          { echo "$name: the update differs from the target" >&2; exit 1; }
        label="zero-padded image, 64 MiB of data"
        [ "$kind" = d ] && label="image of distinct blocks"
        printf '    %-56s %5d MiB %s (%.2f s)\n' "$label" $((kib >> 10)) \
          "$([ "$kib" -le "$bound" ] && echo "within" || echo "ABOVE")" "$t"
        rm -f "$work/old5" "$work/out5" "$site/$name" "$site/$name.zsync"
      done
      ;;
  esac
done
