#!/usr/bin/env bash
# The main job: installs what is missing, builds, and inventories this machine into
# a site library (./library, or $CORVANE_SITE). The first run creates the site; every
# run scans at high impact for at most a minute and the next run resumes where the
# last one stopped, until the scan is complete.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" run
CORVANE_TARGETS="cvscan32 cvadmin sendoff" "$top/scripts/build.sh" "$top/build" \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
bin=$top/build/bin
site=${CORVANE_SITE:-$top/library}

if [ ! -f "$site/VIDUDU.LIB" ]; then
  mkdir -p "$site"
  "$bin/cvadmin" init "$site"
  "$bin/cvadmin" options "$site" --set secondsLimitOn=1 --set secondsLimit=60 \
    --set afterHighImpact=stop >/dev/null
fi

# The client finds VAV.INI in its current directory; message boxes go to the terminal.
# A run that did nothing says why on standard error, and this job then fails.
said=$(mktemp)
trap 'rm -f "$said"' EXIT
(cd "$site" && CORVANE_UI=${CORVANE_UI:-auto} "$bin/cvscan32" 2>"$said") || { cat "$said" >&2; exit 1; }
cat "$said" >&2
if grep -q '^cvscan32: nothing done: ' "$said"; then
  echo "run.sh: the client did not inventory this machine: $(sed -n 's/^cvscan32: nothing done: //p' "$said")" >&2
  exit 1
fi
# What the site now knows: the machines, and per result file its scan state and
# the number of directories and files recorded (the tree itself is left out).
"$bin/cvadmin" machines "$site"
set +o pipefail
for f in "$site"/F*.Y2K; do
  [ -e "$f" ] || continue
  echo
  echo "Result file $(basename "$f"):"
  "$bin/cvadmin" inventory "$f" | sed -n '1,/^Directories:/p' | grep -v '^Directories:'
done
