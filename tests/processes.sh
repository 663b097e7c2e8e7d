# SPDX-License-Identifier: MIT
# Sourced by the test servers' scripts, with $dir set to the server's folder:
# the processes they start, and the stop that touches only those. A pid file
# may outlive its process (a crashed run, a machine rebooted), and within
# minutes a busy machine hands the pid to another process, so a process is
# stopped or signalled only once it shows itself to be the one started here:
# its command is the one named and its environment names this folder.

# spawn NAME COMMAND...: starts COMMAND in the background, with its standard
# output and error in $dir/NAME.log, its pid in $dir/NAME.pid, and once it
# has ended its exit status in $dir/NAME.status. Returns once the pid file is
# there.
spawn() {
    name=$1
    shift
    rm -f "$dir/$name.pid" "$dir/$name.status"
    (
        # A hangup is no stop: the servers outlive the script that started
        # them, and a test freezes them with SIGSTOP, which a hangup sent to
        # a stopped process's orphaned group would end.
        trap '' HUP
        ALSAAUDIO_TEST_SERVER_DIR=$dir "$@" < /dev/null > "$dir/$name.log" 2>&1 &
        child=$!
        echo "$child" > "$dir/$name.pid.new"
        mv "$dir/$name.pid.new" "$dir/$name.pid"
        status=0
        wait "$child" || status=$?
        echo "$status" > "$dir/$name.status"
    ) > /dev/null 2>&1 &
    i=0
    while [ ! -f "$dir/$name.pid" ] && [ $i -lt 100 ]; do
        i=$((i + 1))
        sleep 0.01
    done
}

# ours PID COMMAND: true when PID runs COMMAND and was started in $dir.
ours() {
    [ -n "$1" ] && [ -r "/proc/$1/environ" ] || return 1
    [ "$(cat "/proc/$1/comm" 2> /dev/null)" = "$2" ] || return 1
    # The process may end between two looks: its files are gone then.
    { tr '\0' '\n' < "/proc/$1/environ"; } 2> /dev/null | grep -qxF "ALSAAUDIO_TEST_SERVER_DIR=$dir"
}

# pid_of NAME COMMAND: the pid in $dir/NAME.pid where it is ours; nothing
# (and false) otherwise.
pid_of() {
    [ -f "$dir/$1.pid" ] || return 1
    pid=$(cat "$dir/$1.pid")
    ours "$pid" "$2" || return 1
    echo "$pid"
}

# stop_process NAME COMMAND: TERM, then KILL, for the process in
# $dir/NAME.pid where it is ours; a stopped one is resumed first, so that it
# can end. A pid file that names another process is only removed.
stop_process() {
    [ -f "$dir/$1.pid" ] || return 0
    pid=$(cat "$dir/$1.pid")
    if ! ours "$pid" "$2"; then
        if [ -d "/proc/$pid" ]; then
            echo "not stopping pid $pid: it is not the $2 started in $dir" >&2
        fi
        rm -f "$dir/$1.pid"
        return 0
    fi
    kill -CONT "$pid" 2> /dev/null || true
    kill "$pid" 2> /dev/null || true
    i=0
    while [ $i -lt 50 ] && ours "$pid" "$2" && ! grep -q '^State:.*Z' "/proc/$pid/status" 2> /dev/null; do
        i=$((i + 1))
        sleep 0.1
    done
    if ours "$pid" "$2"; then
        kill -9 "$pid" 2> /dev/null || true
    fi
    await_status "$1"
    rm -f "$dir/$1.pid"
}

# await_status NAME: until NAME's status is written, once its process has been
# reaped, for five seconds at most.
await_status() {
    i=0
    while [ $i -lt 50 ] && [ ! -f "$dir/$1.status" ]; do
        i=$((i + 1))
        sleep 0.1
    done
}

# kill_process NAME COMMAND: SIGKILL, as a crash would end it, for the process
# in $dir/NAME.pid where it is ours; returns once it has been reaped.
kill_process() {
    pid=$(pid_of "$1" "$2") || return 0
    kill -9 "$pid" 2> /dev/null || true
    await_status "$1"
}
