# Helpers shared by the test servers' start scripts (sourced, not run).
#
# Every server keeps its state in DIR/.NAME/: its pid, its log (the server's own
# output) and the port it listens on. "start" prints the port on standard output
# once the server accepts connections; when the server cannot start, it prints the
# server's own output on standard error and exits 1.

die() { echo "${0##*/}: $*" >&2; exit 1; }

python=${TESTSERVER_PYTHON:-/usr/bin/python3}
start_timeout=${TESTSERVER_START_TIMEOUT:-60}

# port_open PORT: something accepts TCP connections on 127.0.0.1:PORT
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# alive PID: the process exists and is not a zombie
alive() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# free_port: a port on 127.0.0.1 that nothing listens on right now
free_port() {
    "$python" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# server_pid STATE DIR: the pid in STATE/pid when that process is alive and is the
# server started for DIR (its command line names DIR)
server_pid() {
    local pid
    read -r pid 2>/dev/null <"$1/pid" || return 1
    [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" || return 1
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$2" || return 1
    echo "$pid"
}

# failed LOG WHY: the server's own output, then the reason
failed() {
    [ -s "$1" ] && cat -- "$1" >&2
    die "$2"
}

# wait_port_file PID FILE LOG: wait until the server wrote the port it bound
# into FILE; fails with the server's output when it exits first
wait_port_file() {
    local i n=$((start_timeout * 50))
    for ((i = 0; i < n; i++)); do
        [ -s "$2" ] && return 0
        alive "$1" || { [ -s "$2" ] && return 0; failed "$3" "the server exited during start-up"; }
        sleep 0.02
    done
    kill -TERM "$1" 2>/dev/null
    failed "$3" "the server did not start within $start_timeout s"
}

# wait_port PID PORT LOG: wait until PORT accepts connections; 1 when the server
# exited first (its output is in LOG)
wait_port() {
    local i n=$((start_timeout * 50))
    for ((i = 0; i < n; i++)); do
        alive "$1" || return 1
        port_open "$2" && return 0
        sleep 0.02
    done
    kill -TERM "$1" 2>/dev/null
    failed "$3" "the server did not accept connections on port $2 within $start_timeout s"
}

# stop_server STATE DIR: end the server whose pid is in STATE/pid, if it is ours
stop_server() {
    local pid i
    if pid=$(server_pid "$1" "$2"); then
        kill -TERM "$pid" 2>/dev/null
        for ((i = 0; i < 250; i++)); do alive "$pid" || break; sleep 0.02; done
        if alive "$pid"; then
            kill -KILL "$pid" 2>/dev/null
            for ((i = 0; i < 50; i++)); do alive "$pid" || break; sleep 0.02; done
        fi
    fi
    rm -f "$1/pid"
}

# canon_dir DIR: DIR (which must exist) as an absolute physical path, with
# DIR/Y2KUploads made when missing
canon_dir() {
    [ -d "$1" ] || return 1
    [ -d "$1/Y2KUploads" ] || mkdir -- "$1/Y2KUploads" || return 1
    (cd -- "$1" && pwd -P)
}

# main NAME START_FUNCTION "$@": the commands every server script has
main() {
    local name=$1 starter=$2 cmd=${3:-} dir=${4:-}
    [ -n "$cmd" ] && [ -n "$dir" ] || die "usage: ${0##*/} start DIR | stop DIR"
    [ -d "$dir" ] || { [ "$cmd" = stop ] && exit 0; die "no such directory: $dir"; }
    dir=$(canon_dir "$dir") || die "cannot prepare $dir"
    state=$dir/.$name
    case $cmd in
    start)
        mkdir -p "$state" || exit 1
        ! server_pid "$state" "$dir" >/dev/null || die "already running for $dir"
        rm -f "$state/port"
        "$starter" "$dir" "$state"
        cat -- "$state/port"
        ;;
    stop) stop_server "$state" "$dir" ;;
    *) die "unknown command: $cmd" ;;
    esac
}
