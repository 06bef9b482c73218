#!/usr/bin/env bash
# pgcluster.sh start DIR | stop DIR: a PostgreSQL cluster of its own for the tests,
# made in DIR by initdb as an unprivileged user, listening on a free loopback port.
# DIR and its parents must be reachable by that user. "start" prints the URL the tests take from CORVANE_TEST_PG_URL; "stop" stops the
# server and removes DIR.
set -euo pipefail
cmd=${1:-} dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: pgcluster.sh start|stop DIR" >&2; exit 2; }
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bindir/initdb" ] || { echo "pgcluster.sh: no PostgreSQL server installed (scripts/deps.sh test)" >&2; exit 1; }
# The server refuses to run as root: as root, the cluster belongs to a system user.
as=()
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  id -u "$owner" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$owner"
  as=(runuser -u "$owner" --)
fi
case $cmd in
start)
  mkdir -p "$dir"
  [ ${#as[@]} -eq 0 ] || chown "$owner" "$dir"
  "${as[@]}" test -w "$dir" || { echo "pgcluster.sh: $dir is out of reach of the cluster's owner" >&2; exit 1; }
  "${as[@]}" "$bindir/initdb" -D "$dir/data" -A trust -U corvane -E UTF8 --no-locale >"$dir/initdb.log" 2>&1
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c max_connections=50" start >/dev/null
  "${as[@]}" "$bindir/createdb" -h 127.0.0.1 -p "$port" -U corvane corvane
  echo "postgresql://corvane@127.0.0.1:$port/corvane"
  ;;
stop)
  [ -d "$dir/data" ] && "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
  rm -rf "$dir"
  ;;
*) echo "usage: pgcluster.sh start|stop DIR" >&2; exit 2 ;;
esac
