#!/usr/bin/env bash
# build.sh [DIR [cmake options...]]: configures and builds into DIR (default build/).
# With CORVANE_TARGETS="cvscan32 cvadmin" only those targets are built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}; shift || true
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${CORVANE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
