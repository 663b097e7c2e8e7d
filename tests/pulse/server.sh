#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts or stops a private PulseAudio server with one null sink, for the tests
# and the benchmarks: its own runtime directory, no network modules, no user or
# system configuration, no autospawn.
#   server.sh start DIR   prints nothing; the socket is DIR/native
#   server.sh stop DIR    stops the server started in DIR (and nothing else)
#   server.sh kill DIR    kills it (SIGKILL), as a crash would; start starts
#                         it again in the same place
#   server.sh env DIR     prints the environment a client of this server needs
#   server.sh pid DIR     prints the server's pid; fails where it is not running
# The server's output is in DIR/pulseaudio.log, its exit status, once it has
# ended, in DIR/pulseaudio.status.
#   server.sh pause-sink DIR / resume-sink DIR   suspends the null sink, or resumes it
set -eu
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
. "$(dirname "$0")/../processes.sh"

sink() {  # sink 1|0
    PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
        pactl suspend-sink alsaaudio_null "$1"
}
case "$action" in
start)
    "$0" stop "$dir"
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
    chmod 700 "$dir/runtime"
    export PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" HOME="$dir/home"
    export XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/runtime"
    unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
    printf 'autospawn = no\n' > "$dir/client.conf"
    spawn pulseaudio pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
        --system=no --disable-shm=yes --log-target=stderr --log-level=notice \
        -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
        -L "module-null-sink sink_name=alsaaudio_null norewinds=1 rate=48000 channels=2" \
        -L "module-suspend-on-idle timeout=3600"
    i=0
    until PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
        pactl info > /dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -ge 100 ] || ! pid_of pulseaudio pulseaudio > /dev/null; then
            echo "the PulseAudio server did not start:" >&2
            cat "$dir/pulseaudio.log" >&2 2> /dev/null || true
            exit 1
        fi
        sleep 0.1
    done
    PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
        pactl set-default-source alsaaudio_null.monitor
    ;;
stop) stop_process pulseaudio pulseaudio ;;
kill) kill_process pulseaudio pulseaudio ;;
env)
    echo "PULSE_SERVER=unix:$dir/native"
    echo "PULSE_CLIENTCONFIG=$dir/client.conf"
    ;;
pid) pid_of pulseaudio pulseaudio ;;
pause-sink) sink 1 ;;
resume-sink) sink 0 ;;
*)
    echo "usage: $0 start|stop|kill|env|pid|pause-sink|resume-sink DIR" >&2
    exit 2
    ;;
esac
