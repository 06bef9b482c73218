#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping the ones already there.
set -euo pipefail
pkgs=(build-essential cmake pkg-config clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libcurl4-openssl-dev uuid-dev libsqlite3-dev libpq-dev
      python3-pyftpdlib nginx curl mingw-w64 binutils postgresql sqlite3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
