#!/bin/sh
# SPDX-License-Identifier: MIT
# The test servers' machinery touches only what it started: pid files that
# name another process (a pid reused since a crashed run) spare it; a server
# that ends leaves its exit status and its log; and a server test that fails
# with the server frozen leaves it running.
#   usage: server_machinery.sh SOURCE-DIR WORK-DIR SERVER-TESTS
set -eu
root=$1
work=$2
server_tests=$3
rm -rf "$work"
mkdir -p "$work/pulse" "$work/pipewire"
sleep 300 &
stranger=$!
trap 'kill "$stranger" 2> /dev/null || true; "$root/tests/pulse/server.sh" stop "$work/pulse" 2> /dev/null || true' EXIT

for file in pulse/pulseaudio pipewire/pipewire pipewire/wireplumber pipewire/dbus; do
    echo "$stranger" > "$work/$file.pid"
done
"$root/tests/pulse/server.sh" stop "$work/pulse" 2> "$work/pulse.err"
"$root/tests/pipewire/server.sh" stop "$work/pipewire" 2> "$work/pipewire.err"
kill -0 "$stranger" || { echo "the stop killed a process it did not start"; exit 1; }
grep -q "not stopping pid $stranger" "$work/pulse.err"
[ "$(grep -c "not stopping pid $stranger" "$work/pipewire.err")" -eq 3 ]
if "$root/tests/pulse/server.sh" pid "$work/pulse" > /dev/null 2>&1; then
    echo "the pid of a server that is not running was given"
    exit 1
fi

"$root/tests/pulse/server.sh" start "$work/pulse"
pid=$("$root/tests/pulse/server.sh" pid "$work/pulse")
kill -9 "$pid"
i=0
while [ ! -f "$work/pulse/pulseaudio.status" ] && [ $i -lt 50 ]; do
    i=$((i + 1))
    sleep 0.1
done
[ "$(cat "$work/pulse/pulseaudio.status")" = 137 ]
[ -s "$work/pulse/pulseaudio.log" ]

# The shared server of the tests (ALSAAUDIO_SERVER_DIR): a test that fails
# while it has the server frozen leaves it running.
pid=$("$ALSAAUDIO_SERVER_SCRIPT" pid "$ALSAAUDIO_SERVER_DIR")
if "$server_tests" --gtest_also_run_disabled_tests --gtest_filter=Server.DISABLED_FailsWithTheServerFrozen \
    > "$work/failed.txt" 2>&1; then
    echo "the test meant to fail passed"
    exit 1
fi
grep -q "failing on purpose" "$work/failed.txt"
if grep -q '^State:[[:space:]]*T' "/proc/$pid/status"; then
    echo "the failed test left the server stopped"
    kill -CONT "$pid"
    exit 1
fi
