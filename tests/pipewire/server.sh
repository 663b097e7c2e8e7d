#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts or stops a private PipeWire server with one null sink, for the tests
# and the benchmarks: its own runtime, state, config and home directories, its
# own D-Bus session daemon, pipewire and WirePlumber, no device monitors (so
# it never touches a sound card of the machine), and an ALSA configuration in
# DIR/alsa.conf that makes ALSA's default device go to it through PipeWire's
# ALSA plugin, unpacked from the Debian package into DIR (the package itself
# would take over ALSA's default for the whole machine), for a client with
# the environment that `env` prints. Its PulseAudio server answers in
# DIR/runtime/pulse/native, where ALSA's pulse device finds it.
#   server.sh start DIR   prints nothing; the sink's monitor is the default source
#   server.sh stop DIR    stops what was started in DIR (and nothing else)
#   server.sh kill DIR    kills pipewire (its pulse server with it) and
#                         WirePlumber (SIGKILL), as a crash would; start
#                         starts them again in the same place
#   server.sh env DIR     prints the environment a client of this server needs
#   server.sh pid DIR     prints the server's pid; fails where it is not running
# Each process's output is in DIR/NAME.log (pipewire, wireplumber, dbus), its
# exit status, once it has ended, in DIR/NAME.status.
#   server.sh pause-sink DIR / resume-sink DIR   pauses the null sink's node, or starts it again
# The ALSA plugin is unpacked into $ALSAAUDIO_PIPEWIRE_PKG when that is set
# (several servers then share one copy), else into DIR/pkg.
set -eu
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
. "$(dirname "$0")/../processes.sh"

client_env() {
    echo "XDG_RUNTIME_DIR=$dir/runtime"
    echo "PIPEWIRE_RUNTIME_DIR=$dir/runtime"
    echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/runtime/bus"
    # Else the system's pulse hook makes ALSA's default the pulse plugin
    # into the pulse server beside PipeWire, not PipeWire's ALSA plugin.
    echo "PULSE_INTERNAL=1"
}

plugin() {  # the ALSA plugin, unpacked from the package of the installed PipeWire's version
    pkg=${ALSAAUDIO_PIPEWIRE_PKG:-$dir/pkg}
    so=$(find "$pkg" -name libasound_module_pcm_pipewire.so 2> /dev/null | head -n 1)
    if [ -z "$so" ]; then
        version=$(dpkg-query -W -f='${Version}' pipewire)
        mkdir -p "$pkg"
        # Package lists older than the installed version know no such file.
        fetch() { (cd "$pkg" && apt-get download "pipewire-alsa=$version" > "$pkg/download.log" 2>&1); }
        if ! fetch; then
            sudo=
            [ "$(id -u)" -eq 0 ] || sudo=sudo
            $sudo apt-get update > /dev/null 2>&1 || true
            fetch || { echo "cannot fetch pipewire-alsa $version:" >&2; cat "$pkg/download.log" >&2; exit 1; }
        fi
        dpkg -x "$pkg"/pipewire-alsa_*.deb "$pkg"
        so=$(find "$pkg" -name libasound_module_pcm_pipewire.so | head -n 1)
    fi
    echo "$so"
}

await() {  # await FAILURE LOG COMMAND...: runs COMMAND until it succeeds, for 10 s at most
    what=$1 log=$2
    shift 2
    i=0
    until "$@" > /dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -ge 100 ]; then
            echo "$what:" >&2
            cat "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
}

sink() {  # sink Pause|Start
    export PIPEWIRE_RUNTIME_DIR="$dir/runtime"
    id=$(pw-cli ls Node | awk '/^\tid/ { sub(",", "", $2); id = $2 } /node.name = "alsaaudio_null"/ { print id }')
    [ -n "$id" ] || { echo "no null sink" >&2; exit 1; }
    pw-cli send-command "$id" "$1" '{}' > /dev/null
}

case "$action" in
start)
    "$0" stop "$dir"
    so=$(plugin)
    rm -rf "$dir/runtime" "$dir/config"
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home" "$dir/config/pipewire/pipewire.conf.d" \
        "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
    chmod 700 "$dir/runtime"
    cat > "$dir/alsa.conf" <<CONF
pcm_type.pipewire { lib "$so" }
pcm.!default { type pipewire playback_node "-1" capture_node "-1" }
CONF
    cat > "$dir/config/pipewire/pipewire.conf.d/alsaaudio-null.conf" <<'CONF'
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = alsaaudio_null
               node.description = "alsaaudio null sink" media.class = Audio/Sink
               audio.position = [ FL FR ] audio.rate = 48000 object.linger = true
               monitor.channel-volumes = true } }
]
CONF
    # PipeWire's PulseAudio server beside it, as on a desktop without
    # pipewire-alsa: ALSA's pulse plugin finds it in the runtime directory.
    cat > "$dir/config/pipewire/pipewire.conf.d/alsaaudio-pulse.conf" <<'CONF'
context.modules = [
    { name = libpipewire-module-protocol-pulse
      args = { server.address = [ "unix:native" ] } }
]
CONF
    # WirePlumber as on a desktop, less the monitors of real devices and the
    # suspend of idle nodes.
    cat > "$dir/config/wireplumber/main.lua.d/90-enable-all.lua" <<'CONF'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
CONF
    echo "-- no Bluetooth" > "$dir/config/wireplumber/bluetooth.lua.d/90-enable-all.lua"
    export XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
    export XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" HOME="$dir/home"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus"
    unset PULSE_SERVER PIPEWIRE_REMOTE
    spawn dbus dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile
    # Warnings and what the server and the session manager tell of their
    # start and end (their default prints nothing but errors).
    spawn pipewire env PIPEWIRE_DEBUG=3 pipewire
    await "the PipeWire server did not start" "$dir/pipewire.log" pw-cli info 0
    spawn wireplumber env WIREPLUMBER_DEBUG=3 wireplumber
    # Ready once WirePlumber has made the sink the default.
    await "WirePlumber did not take the null sink" "$dir/wireplumber.log" \
        sh -c 'pw-metadata 0 default.audio.sink | grep -q alsaaudio_null'
    ;;
stop)
    stop_process wireplumber wireplumber
    stop_process pipewire pipewire
    stop_process dbus dbus-daemon
    ;;
kill)
    kill_process pipewire pipewire
    kill_process wireplumber wireplumber
    ;;
env) client_env ;;
pid) pid_of pipewire pipewire ;;
pause-sink) sink Pause ;;
resume-sink) sink Start ;;
*)
    echo "usage: $0 start|stop|kill|env|pid|pause-sink|resume-sink DIR" >&2
    exit 2
    ;;
esac
