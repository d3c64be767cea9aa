#!/usr/bin/env bash
# The whole update, end to end, on one machine: installs what is needed,
# builds (Release, into build/), makes an old sample image and a newer one
# that shares most of its blocks, writes the newer image's control file,
# serves both from nginx on loopback, installs appfresh and libdeltamend.so
# side by side, and lets appfresh update the old image in place.
#
#   bash scripts/demo.sh [language]     (language: en_US, sv_SE, fi_FI, it_IT)
#
# SKIP_INSTALL=1 skips the package installation.
set -euo pipefail
cd "$(dirname "$0")/.."
language="${1:-en_US}"

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }

if [ "${SKIP_INSTALL:-0}" != 1 ]; then
  step "Installing the packages that are needed"
  bash scripts/install-deps.sh
fi

step "Building (Release, into build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target deltamend appfresh ctlwriter

work="$(mktemp -d "${TMPDIR:-/tmp}/deltamend-demo.XXXXXX")"
chmod 0755 "$work"  # nginx's worker reads the served files from here
. scripts/serve-site.sh
finish() {
  local status=$?
  stop_site
  if [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "The demo failed; its files are kept in $work" >&2
  fi
}
trap finish EXIT

site="$work/site"    # what the web server offers
app="$work/app"      # where the installed application image lives
install="$work/install"
mkdir -p "$site" "$app" "$work/nginx"

step "Making a sample image (4 MiB) and a newer version of it"
mib=$((1024 * 1024))
head -c $((4 * mib)) /dev/urandom >"$work/old.AppImage"
# The newer image keeps most of the old one's blocks: 64 KiB are replaced,
# 12345 bytes are inserted (everything behind them moves) and 300000 bytes
# are added at the end.
slice() {  # file, offset, length (omitted: to the end)
  dd if="$1" bs=64K iflag=skip_bytes,count_bytes skip="$2" ${3:+count="$3"} status=none
}
{
  slice "$work/old.AppImage" 0 "$mib"
  head -c 65536 /dev/urandom
  slice "$work/old.AppImage" $((mib + 65536)) $((2 * mib))
  head -c 12345 /dev/urandom
  slice "$work/old.AppImage" $((3 * mib + 65536))
  head -c 300000 /dev/urandom
} >"$site/App.AppImage"
ls -l "$work/old.AppImage" "$site/App.AppImage"

step "Writing the newer image's control file"
# The URL is relative: it resolves against the control file's own URL.
build/ctlwriter -o "$site/App.AppImage.zsync" -u App.AppImage -f App.AppImage \
  -m "$(LC_ALL=C date -R -r "$site/App.AppImage")" --sha256 "$site/App.AppImage"
sed -n '/^$/q;p' "$site/App.AppImage.zsync"

step "Serving them from nginx on loopback"
if ! serve_site "$site" "$work/nginx" App.AppImage.zsync "$work/nginx/access.log"; then
  echo "nginx did not start; its log:" >&2
  cat "$work/nginx/error.log" >&2 || true
  exit 1
fi
port=$site_port
url="http://127.0.0.1:$port/App.AppImage.zsync"
echo "control file: $url"

step "Installing appfresh and libdeltamend.so side by side"
cmake --install build --prefix "$install" >/dev/null
ls -l "$install/bin"

step "The old image, as installed"
cp "$work/old.AppImage" "$app/App.AppImage"
chmod 0755 "$app/App.AppImage"
ls -l "$app"

step "Running appfresh (APPIMAGE=$app/App.AppImage)"
echo "\$ APPIMAGE=$app/App.AppImage $install/bin/appfresh App.AppImage $url $language 1.0"
APPIMAGE="$app/App.AppImage" "$install/bin/appfresh" App.AppImage "$url" "$language" 1.0

step "Checking the result"
ls -l "$app"
if ! cmp -s "$app/App.AppImage" "$site/App.AppImage"; then
  echo "FAILED: the updated image differs from the new image." >&2
  exit 1
fi
mode="$(stat -c %a "$app/App.AppImage")"
if [ "$mode" != 775 ]; then
  echo "FAILED: the updated image has mode $mode, not 775." >&2
  exit 1
fi
if [ -e "$app/App.AppImage.zs-old" ]; then
  echo "FAILED: the old image's backup is still there." >&2
  exit 1
fi
# What crossed the wire: the control file and the ranges of missing blocks.
awk -v size="$(stat -c %s "$site/App.AppImage")" '
  $9 == 206 { ranges++; bytes += $10 }
  END { printf "fetched %d bytes in %d range requests, of %d bytes in the new image\n",
        bytes, ranges, size }' "$work/nginx/access.log"
echo "The updated image equals the new image, is executable (mode 775), and its backup is gone."
