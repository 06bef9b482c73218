#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build; the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer; a build of the
# whole tree with clang, warning-free, that carries the fuzz targets, each of which
# then runs for a bounded time on its corpus. At the end the source tree must be as
# the run found it: the tests write only into their own temporary directories.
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
# The site database's tests run against a PostgreSQL server of their own; the
# fuzz targets keep what they find in a scratch directory, kept when one fails.
pgdir=$(mktemp -d)
chmod 711 "$pgdir"
work=$(mktemp -d)
keep_work=false
cleanup() {
  "$top/scripts/pgcluster.sh" stop "$pgdir/cluster"
  rm -rf "$pgdir"
  $keep_work || rm -rf "$work"
}
trap cleanup EXIT
CORVANE_TEST_PG_URL=$("$top/scripts/pgcluster.sh" start "$pgdir/cluster")
export CORVANE_TEST_PG_URL CORVANE_TEST_REQUIRE_PG=1
(cd "$top/build" && ctest --output-on-failure -j2 --timeout 900)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$top/scripts/build.sh" "$top/build-asan" -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON -DCORVANE_BENCH=OFF
(cd "$top/build-asan" && ctest --output-on-failure -j2 --timeout 900)

# The second compiler: the whole tree (programs, tests, benchmarks and the fuzz
# targets) warning-free under clang, with the fuzzers' coverage and the sanitizers.
started=$SECONDS
CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-clang" -DCORVANE_FUZZ=ON \
  -DCORVANE_TESTS=ON -DCORVANE_BENCH=ON -DCMAKE_CXX_FLAGS=-Werror
echo "clang build: $((SECONDS - started)) s"

# Each fuzz target for CORVANE_FUZZ_SECONDS (default 20) on its seeds in
# fuzz/corpus/NAME; what it finds new and the files it writes stay in a temporary
# directory, and a crashing input is kept there and named in the failure.
mkdir -p "$work/tmp"
for f in "$top"/build-clang/fuzz/fuzz_*; do
  name=$(basename "$f"); name=${name#fuzz_}
  mkdir -p "$work/$name" "$work/crash-$name"
  seeds=()
  [ -d "$top/fuzz/corpus/$name" ] && seeds+=("$top/fuzz/corpus/$name")
  echo "fuzz_$name: ${CORVANE_FUZZ_SECONDS:-20} s"
  if ! (cd "$work" && TMPDIR="$work/tmp" "$f" -max_total_time="${CORVANE_FUZZ_SECONDS:-20}" -timeout=20 \
          -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$work/crash-$name/" \
          "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1); then
    tail -n 60 "$work/$name.log"
    echo "fuzz_$name failed; its input: $(ls "$work/crash-$name")" >&2
    keep_work=true
    exit 1
  fi
done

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
