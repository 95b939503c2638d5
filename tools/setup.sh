#!/usr/bin/env bash
# Installs what building and testing need (Debian packages), once.
set -euo pipefail
# The graphics tests check the SVG files with xmllint and rasterise one in a
# headless browser (its PNG read with libpng).
pkgs=(cmake ninja-build g++ python3 g++-multilib libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
      libpng-dev libxml2-utils chromium-headless-shell)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
