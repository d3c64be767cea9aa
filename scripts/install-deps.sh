#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian 12's packages.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  nettle-dev liburiparser-dev libcurl4-openssl-dev libssl-dev \
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang-14 libclang-rt-14-dev clang-format-14 \
  nginx-light tinyproxy openssl curl zstd binutils \
  exfatprogs exfat-fuse
