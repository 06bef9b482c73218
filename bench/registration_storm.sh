#!/usr/bin/env bash
# The full-size reliability run of machine registration: 200 client processes (or
# the number given), each with its own host profile, fixed drive and identity file,
# register at once against one store; then again; then after their addresses, names
# and identity files changed. Prints failures, distinct numbers, index checks and the
# duplicates created per kind of change.
#   bench/registration_storm.sh [BUILD_DIR] [CLIENTS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
exec "$build/bench/bench_registration" --storm "${2:-200}"
