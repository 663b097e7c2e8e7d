#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared object exports exactly the interface's names and carries a SONAME.
set -eu
lib=$1
expected="BUFFERSIZE
MAXFRAME
PERIODSIZE
sound_abortCallback
sound_getPlaybackAvailable
sound_getRecordAvailable
sound_isCallbackActive
sound_startCallback
sound_stopCallback
sound_drainPlayback
sound_enumerateDevices
sound_exitPlayback
sound_exitRecord
sound_getLastMessages
sound_getListedPlaybackDeviceDescription
sound_getListedPlaybackDeviceName
sound_getListedRecordDeviceDescription
sound_getListedRecordDeviceName
sound_getPlayBufferlen
sound_getPlaybackBufferSize
sound_getPlaybackChannelPosition
sound_getPlaybackDeviceCount
sound_getPlaybackDelay
sound_getPlaybackDeviceName
sound_getPlaybackPeriodSize
sound_getPlaybackPosition
sound_getPlaybackRate
sound_getPlaybackStream
sound_getPlaybackUnderruns
sound_getRecordBufferSize
sound_getRecordChannelPosition
sound_getRecordBufferlen
sound_getRecordDelay
sound_getRecordStream
sound_getRecordDeviceCount
sound_getRecordDeviceName
sound_getRecordOverruns
sound_getRecordPeriodSize
sound_getRecordRate
sound_initPlayback
sound_initRecord
sound_inputData
sound_listPlaybackDevices
sound_listRecordDevices
sound_outputData
sound_play
sound_record
sound_setMessageHandler
sound_setPlaybackBufferTime
sound_setPlaybackReconnect
sound_setRecordBufferTime
sound_setRecordReconnect
sound_setupDevice
sound_setupPlaybackDevice
sound_setupPlaybackDeviceFloat
sound_setupRecordDevice
sound_setupRecordDeviceFloat
sound_sleep"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
    echo "exported symbols differ:"
    printf '%s\n' "$expected" | LC_ALL=C sort | diff - /dev/fd/3 3<<EOT || true
$actual
EOT
    exit 1
fi
nm -D --defined-only "$lib" | grep -Eq ' [RD] (MAXFRAME|BUFFERSIZE|PERIODSIZE)$' || {
    echo "the constants are not exported as data"; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
case "$soname" in
    libalsaaudio.so.[0-9]*) echo "exports ok, SONAME $soname" ;;
    *) echo "no SONAME"; exit 1 ;;
esac
