#!/usr/bin/env bash
# The main job: installs what is missing, builds, and inventories this machine into
# a site library (./site, or $CORVANE_SITE). The first run creates the site; every
# run scans at high impact for at most a minute and the next run resumes where the
# last one stopped, until the scan is complete.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build"
bin=$top/build/bin
site=${CORVANE_SITE:-$top/site}

if [ ! -f "$site/VIDUDU.LIB" ]; then
  mkdir -p "$site"
  "$bin/cvadmin" init "$site"
  "$bin/cvadmin" options "$site" --set secondsLimitOn=1 --set secondsLimit=60 \
    --set afterHighImpact=stop >/dev/null
fi

# The client finds VAV.INI in its current directory; message boxes go to the terminal.
(cd "$site" && CORVANE_UI=${CORVANE_UI:-auto} "$bin/cvscan32")
"$bin/cvadmin" summary "$site"
