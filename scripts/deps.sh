#!/usr/bin/env bash
# deps.sh [run] [test]: installs the Debian packages of the named sets, skipping the
# ones already there. "run" is what the programs need to build and run; "test" is
# what only the tests, the benchmarks and the fuzz targets need. Without arguments,
# both. To add a package, add it to the set that needs it, one per line.
set -euo pipefail

# The programs: compiler, build system, and the libraries they link.
run_pkgs=(
  build-essential cmake pkg-config
  zlib1g-dev libcurl4-openssl-dev uuid-dev libsqlite3-dev libpq-dev
)

# The tests, the benchmarks and the fuzz targets.
test_pkgs=(
  git                           # the source tree is checked for files the tests left
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev         # the second compiler and the fuzz targets
  mingw-w64                     # Windows executables built as fixtures of the version reader
  python3-pyftpdlib nginx curl  # the loopback upload servers; curl is a benchmark's reference
  binutils                      # strings, a benchmark's reference
  postgresql sqlite3            # a database cluster made for the site database's tests
  chromium                      # the site report loaded in a headless browser
)

sets=("$@")
((${#sets[@]})) || sets=(run test)
pkgs=()
for s in "${sets[@]}"; do
  case $s in
    run) pkgs+=("${run_pkgs[@]}") ;;
    test) pkgs+=("${test_pkgs[@]}") ;;
    *) echo "deps.sh: unknown set '$s' (run or test)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
