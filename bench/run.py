#!/usr/bin/env python3
"""Runs the transfer benchmarks side by side and prints a table.

Each figure is the median of several runs, the methods taking turns round by
round, with the spread (lowest to highest) beside it and the ratio of the
median to the bare ALSA loop's. CPU time is user + system of every thread of
the measuring process; switches are voluntary context switches; both are per
second of audio. aplay and arecord are whole processes: their transfer is taken
as a full run less a run of a tenth of a second, so that start-up drops out.

usage: run.py BENCH-BINARY [--rounds N] [--seconds S] [--null-seconds S]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

RATE, CHANNELS, FRAME = 48000, 2, 4
ALSA_PARAMS = ["-D", "pulse", "-q", "--buffer-size=2048", "--period-size=64",
               "-f", "S16_LE", "-c", str(CHANNELS), "-r", str(RATE), "-t", "raw"]


def run_bench(binary, method, device, seconds):
    done = subprocess.run([binary, method, device, str(seconds)], stderr=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, text=True, check=False)
    match = re.search(r"RESULT cpu=(\S+) switches=(\S+) wall=(\S+) frames=(\S+)", done.stderr)
    if done.returncode != 0 or not match:
        sys.exit(f"{method} on {device} failed:\n{done.stderr}")
    cpu, switches, wall, frames = (float(v) for v in match.groups())
    return {"cpu": cpu / (frames / RATE), "switches": switches / (frames / RATE),
            "fps": frames / wall}


def rusage_of(command):
    pid = os.spawnvp(os.P_NOWAIT, command[0], command)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(command)} failed with status {status}")
    return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw


def run_tool(kind, seconds, raw):
    """aplay or arecord: a full run less a short one."""
    def command(secs):
        frames = int(secs * RATE)
        if kind == "play":
            with open(raw, "r+b") as f:
                f.truncate(frames * FRAME)
            return ["aplay"] + ALSA_PARAMS + [raw]
        return ["arecord"] + ALSA_PARAMS + [f"--samples={frames}", "/dev/null"]

    full = rusage_of(command(seconds))
    short = rusage_of(command(0.1))
    audio = seconds - 0.1
    return {"cpu": max(full[0] - short[0], 0) / audio,
            "switches": max(full[1] - short[1], 0) / audio, "fps": None}


def spread(values):
    return f"{min(values):.4g}..{max(values):.4g}"


def table(title, rows, keys):
    print(f"\n{title}")
    header = f"{'method':<18}" + "".join(f"{k + ' (median)':>20}{'spread':>20}{'÷ bare':>8}" for k, _ in keys)
    print(header)
    print("-" * len(header))
    bare = {k: statistics.median(rows["bare"][k]) for k, _ in keys}
    for method, figures in rows.items():
        line = f"{method:<18}"
        for key, fmt in keys:
            values = figures[key]
            median = statistics.median(values)
            ratio = median / bare[key] if bare[key] else float("nan")
            line += f"{fmt.format(median):>20}{spread(values):>20}{ratio:>8.2f}"
        print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--null-seconds", type=float, default=20000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "tone.raw")
        with open(raw, "wb") as f:  # silence is as costly to move as sound
            f.write(bytes(int(args.seconds * RATE) * FRAME))
        for direction in ("play", "record"):
            methods = ["lib", "bare", "portaudio", "simple", "simple-p64",
                       "aplay" if direction == "play" else "arecord"]
            rows = {m: {"cpu": [], "switches": []} for m in methods}
            for _ in range(args.rounds):
                for m in methods:
                    if m in ("aplay", "arecord"):
                        r = run_tool(direction, args.seconds, raw)
                    else:
                        r = run_bench(args.binary, f"{m}-{direction}", "pulse", args.seconds)
                    rows[m]["cpu"].append(r["cpu"] * 1000)
                    rows[m]["switches"].append(r["switches"])
            table(f"{direction} through PulseAudio (null sink), per second of audio: "
                  f"CPU ms and voluntary context switches",
                  rows, [("cpu", "{:.2f}"), ("switches", "{:.0f}")])

        rows = {m: {"fps": []} for m in ("lib", "bare")}
        for direction in ("play", "record"):
            rows = {m: {"fps": []} for m in ("lib", "bare")}
            for _ in range(args.rounds):
                for m in rows:
                    r = run_bench(args.binary, f"{m}-{direction}", "null", args.null_seconds)
                    rows[m]["fps"].append(r["fps"] / 1e6)
            table(f"{direction} on ALSA's null PCM: million frames per second",
                  rows, [("fps", "{:.1f}")])


if __name__ == "__main__":
    main()
