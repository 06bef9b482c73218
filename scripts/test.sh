#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build"
# The site database's tests run against a PostgreSQL server of their own.
pgdir=$(mktemp -d)
chmod 711 "$pgdir"
trap '"$top/scripts/pgcluster.sh" stop "$pgdir/cluster"; rm -rf "$pgdir"' EXIT
CORVANE_TEST_PG_URL=$("$top/scripts/pgcluster.sh" start "$pgdir/cluster")
export CORVANE_TEST_PG_URL CORVANE_TEST_REQUIRE_PG=1
(cd "$top/build" && ctest --output-on-failure -j2 --timeout 900)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$top/scripts/build.sh" "$top/build-asan" -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF
(cd "$top/build-asan" && ctest --output-on-failure -j2 --timeout 900)
