#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs Debian packages by group: build (the library and its examples),
# test (the test suite and its sound servers), bench (the benchmarks and the
# peers they compare against), chart (the benchmark's chart), check (sanitizers,
# fuzzing, 32-bit build).
#   usage: scripts/install-deps.sh GROUP...
set -euo pipefail
declare -A packages=(
    [build]="cmake g++ make pkg-config libasound2-dev"
    [test]="libgtest-dev python3 alsa-utils pulseaudio pulseaudio-utils libasound2-plugins binutils valgrind fp-compiler pipewire pipewire-bin wireplumber dbus-daemon python3-pytest python3-numpy mypy python3-venv python3-pip python3-setuptools python3-wheel default-jdk-headless libjna-java mono-mcs mono-runtime"
    [bench]="portaudio19-dev libpulse-dev alsa-utils"
    [chart]="python3-matplotlib"
    [check]="clang libclang-rt-14-dev g++-multilib abigail-tools"
)
wanted=()
for group in "$@"; do
    [ -n "${packages[$group]+x}" ] || { echo "unknown group: $group" >&2; exit 2; }
    wanted+=(${packages[$group]})
done
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
