#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer. At the
# end the source tree must be as the run found it: the tests write only into their
# own temporary directories.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" run test

tree_state() { git -C "$top" status --porcelain --untracked-files=all; }
tracked=false
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tracked=true
  before=$(tree_state)
fi

"$top/scripts/build.sh" "$top/build" -DCORVANE_TESTS=ON -DCORVANE_BENCH=ON
# The site database's tests run against a PostgreSQL server of their own.
pgdir=$(mktemp -d)
chmod 711 "$pgdir"
trap '"$top/scripts/pgcluster.sh" stop "$pgdir/cluster"; rm -rf "$pgdir"' EXIT
CORVANE_TEST_PG_URL=$("$top/scripts/pgcluster.sh" start "$pgdir/cluster")
export CORVANE_TEST_PG_URL CORVANE_TEST_REQUIRE_PG=1
(cd "$top/build" && ctest --output-on-failure -j2 --timeout 900)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$top/scripts/build.sh" "$top/build-asan" -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON -DCORVANE_BENCH=OFF
(cd "$top/build-asan" && ctest --output-on-failure -j2 --timeout 900)

if $tracked; then
  after=$(tree_state)
  if [ "$after" != "$before" ]; then
    echo "The tests left files in the source tree:" >&2
    diff <(echo "$before") <(echo "$after") | sed -n 's/^> /  /p' >&2
    exit 1
  fi
else
  echo "Not a git checkout: the source tree was not checked for files the tests left." >&2
fi
