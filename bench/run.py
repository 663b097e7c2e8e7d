#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the transfer benchmarks side by side on each sound server and prints
tables, in plain text and as Markdown, and draws them as one chart.

Each figure is the median of several runs, the methods taking turns round by
round, with the spread (lowest to highest) beside it and the ratio of the
median to the floor's on the servers (a client that wakes once per 512-frame
chunk, when the timeline says it is due: the least any client's own thread
can cost), and to the bare ALSA loop's on the null PCM. CPU time is user + system of every thread of
the measuring process; switches are voluntary context switches (wake-ups);
both are per second of audio; "own" and "own switches" are those of the
calling thread alone, without the threads that ALSA's plugins run. aplay and arecord are whole processes: their
transfer is taken as a full run less a run of a tenth of a second, so that
start-up drops out. On PipeWire the server's own CPU time over each run is
shown too, and the quantum its graph ran at while the method played or
recorded (from pw-profiler, in a run of its own).

The tools' tables put alsaaudio-play and alsaaudio-record at their defaults
beside aplay and arecord at theirs (and pw-cat on PipeWire) moving the same
48 kHz stereo WAV: whole processes again, a full run less a run of a second,
with the server's CPU over each run and the whole graph's (the client's and
the server's; PipeWire's pulse server runs inside its process).

usage: run.py BENCH-BINARY --pulse DIR --pipewire DIR [--rounds N] [--seconds S]
              [--null-seconds S] [--chart FILE.png] [--markdown FILE.md]
              [--tools DIR] [--chosen-only | --tools-only]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

RATE, CHANNELS, FRAME = 48000, 2, 4
# The figures whose ratio to the reference row compares costs of the whole
# process; only these carry it in the Markdown tables.
RATIOED = ("cpu", "switches", "graph", "fps")
COLUMNS = {"cpu": "CPU ms", "own": "own thread CPU ms", "switches": "wake-ups",
           "own switches": "own thread wake-ups", "server": "server CPU ms",
           "graph": "client and server CPU ms",
           "quantum": "quantum", "fps": "million frames"}
LABELS = {
    "lib": "library", "libclock": "library, position read every 10 ms", "lib50": "library, 50 ms periods", "lib100": "library, 100 ms periods", "cb50": "callback stream, 50 ms periods", "cb100": "callback stream, 100 ms periods", "floor50": "floor, 50 ms periods", "floor100": "floor, 100 ms periods", "libfloat": "library, float samples", "floor": "floor", "bare": "bare loop", "portaudio": "PortAudio",
    "portaudio-p64": "PortAudio, 64-frame period", "simple": "pa_simple",
    "simple-p64": "pa_simple, 64-frame fragments", "aplay": "aplay", "arecord": "arecord",
    "alsaaudio-play": "alsaaudio-play", "alsaaudio-record": "alsaaudio-record", "pw-cat": "pw-cat",
}


def server_env(name, directory, base):
    env = dict(base)
    if name == "PulseAudio":
        env.update(PULSE_SERVER=f"unix:{directory}/native",
                   PULSE_CLIENTCONFIG=f"{directory}/client.conf")
        return env
    env.pop("PULSE_SERVER", None)
    # PULSE_INTERNAL keeps the system's pulse hook from making ALSA's default
    # the pulse plugin into PipeWire's own pulse server.
    env.update(XDG_RUNTIME_DIR=f"{directory}/runtime", PIPEWIRE_RUNTIME_DIR=f"{directory}/runtime",
               ALSA_CONFIG_PATH=env["ALSA_CONFIG_PATH"] + f":{directory}/alsa.conf",
               PULSE_INTERNAL="1")
    return env


def alsa_tool_params(device, shape=None):
    """aplay's and arecord's parameters: the library's shape, or a chosen
    buffer and period in milliseconds."""
    sizes = (["--buffer-size=2048", "--period-size=64"] if shape is None else
             [f"--buffer-time={shape[0] * 1000}", f"--period-time={shape[1] * 1000}"])
    return ["-D", device, "-q"] + sizes + ["-f", "S16_LE", "-c", str(CHANNELS), "-r", str(RATE),
                                           "-t", "raw"]


def run_bench(binary, method, device, seconds, env):
    done = subprocess.run([binary, method, device, str(seconds)], stderr=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, text=True, check=False, env=env)
    match = re.search(r"RESULT cpu=(\S+) switches=(\S+) wall=(\S+) frames=(\S+) own_cpu=(\S+) "
                      r"own_switches=(\S+)", done.stderr)
    if done.returncode != 0 or not match:
        sys.exit(f"{method} on {device} failed:\n{done.stderr}")
    cpu, switches, wall, frames, own, own_switches = (float(v) for v in match.groups())
    audio = frames / RATE
    return {"cpu": cpu / audio, "switches": switches / audio, "fps": frames / wall,
            "own": own / audio, "own switches": own_switches / audio}


def rusage_of(command, env):
    pid = os.spawnvpe(os.P_NOWAIT, command[0], command, env)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(command)} failed with status {status}")
    return usage.ru_utime + usage.ru_stime, usage.ru_nvcsw


def run_tool(kind, device, seconds, raw, env, shape=None):
    """aplay or arecord: a full run less a short one."""
    def command(secs):
        frames = int(secs * RATE)
        if kind == "aplay":
            with open(raw, "r+b") as f:
                f.truncate(frames * FRAME)
            return ["aplay"] + alsa_tool_params(device, shape) + [raw]
        return ["arecord"] + alsa_tool_params(device, shape) + [f"--samples={frames}", "/dev/null"]

    full = rusage_of(command(seconds), env)
    short = rusage_of(command(0.1), env)
    audio = seconds - 0.1
    return {"cpu": max(full[0] - short[0], 0) / audio,
            "switches": max(full[1] - short[1], 0) / audio, "own": None, "own switches": None}


def process_cpu(pid):
    """CPU seconds of every thread of a process, in nanoseconds' resolution."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total / 1e9


def quantum_while(start_run, env):
    """The median quantum, in frames, of the graph while `start_run()` moves sound."""
    run = start_run()
    time.sleep(0.5)
    # pw-profiler also writes its plot scripts into its working directory.
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "profiler.log")
        subprocess.run(["timeout", "1", "pw-profiler", "-o", log], env=env, cwd=tmp,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        periods = [int(line.split("\t")[3]) for line in open(log) if line.count("\t") > 4]
    run.wait()
    return round(statistics.median(periods) * RATE / 1e6) if periods else None


def spread(values):
    return f"{min(values):.4g}..{max(values):.4g}"


def table(title, rows, keys, markdown, ref):
    print(f"\n{title}")
    per = f"÷ {ref}"
    header = f"{'method':<30}" + "".join(f"{k + ' (median)':>20}{'spread':>24}{per:>8}"
                                         for k, _ in keys)
    print(header)
    print("-" * len(header))
    base = {k: statistics.median([v for v in rows[ref][k] if v is not None] or [0])
            for k, _ in keys}
    ratioed = [k in RATIOED for k, _ in keys]
    md = [f"| {title} | " + " | ".join(f"{COLUMNS[k]} | {per}" if r else COLUMNS[k]
                                       for (k, _), r in zip(keys, ratioed)) + " |",
          "|---|" + "".join("---|---|" if r else "---|" for r in ratioed)]
    for method, figures in rows.items():
        line = f"{LABELS.get(method, method):<30}"
        cells = []
        for key, fmt in keys:
            values = [v for v in figures[key] if v is not None]
            md_ratio = key in RATIOED
            if not values:
                line += f"{'-':>20}{'':>24}{'':>8}"
                cells += ["–", ""] if md_ratio else ["–"]
                continue
            median = statistics.median(values)
            # A quantum is a setting, not a cost: it has no ratio.
            ratio = median / base[key] if base.get(key) and key != "quantum" else None
            shown = f"{ratio:.2f}" if ratio is not None else ""
            line += f"{fmt.format(median):>20}{spread(values):>24}{shown:>8}"
            cells.append(f"{fmt.format(median)} ({fmt.format(min(values))}–{fmt.format(max(values))})"
                         if key != "quantum" else fmt.format(median))
            if md_ratio:
                cells.append(shown)
        print(line)
        md.append(f"| {LABELS.get(method, method)} | " + " | ".join(cells) + " |")
    markdown.append("\n".join(md))


def chart(path, panels):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 3.6 * len(panels)), squeeze=False)
    for ax, (title, rows) in zip(axes[:, 0], panels):
        methods = list(rows)
        xs = range(len(methods))
        twin = ax.twinx()
        for offset, key, axis, color, label in ((-0.2, "cpu", ax, "tab:blue", "CPU ms / s"),
                                                (0.2, "switches", twin, "tab:orange",
                                                 "wake-ups / s")):
            med = [statistics.median(rows[m][key]) for m in methods]
            low = [med[i] - min(rows[m][key]) for i, m in enumerate(methods)]
            high = [max(rows[m][key]) - med[i] for i, m in enumerate(methods)]
            axis.bar([x + offset for x in xs], med, 0.4, yerr=[low, high], capsize=3,
                     color=color, label=label)
            axis.set_ylabel(label, color=color)
        ax.set_xticks(list(xs))
        ax.set_xticklabels([LABELS.get(m, m) for m in methods], rotation=15, ha="right",
                           fontsize=8)
        ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def wav_of_silence(path, seconds):
    """A 48 kHz stereo S16_LE WAV of silence, as costly to move as sound."""
    frames = int(seconds * RATE)
    data = frames * FRAME
    with open(path, "wb") as f:
        f.write(b"RIFF" + (36 + data).to_bytes(4, "little") + b"WAVEfmt " +
                (16).to_bytes(4, "little") + (1).to_bytes(2, "little") +
                CHANNELS.to_bytes(2, "little") + RATE.to_bytes(4, "little") +
                (RATE * FRAME).to_bytes(4, "little") + FRAME.to_bytes(2, "little") +
                (16).to_bytes(2, "little") + b"data" + data.to_bytes(4, "little"))
        f.write(bytes(data))


def tool_commands(tools, server, device, direction, tmp, seconds):
    """Each tool's command for `seconds` of audio, at its own defaults but
    for the device and, recording, the format (arecord's default is 8 kHz
    mono U8)."""
    wav = os.path.join(tmp, f"tools-{seconds}.wav")
    out = os.path.join(tmp, "tools-out.wav")
    if direction == "play":
        if not os.path.exists(wav):
            wav_of_silence(wav, seconds)
        commands = {"alsaaudio-play": [f"{tools}/alsaaudio-play", "-q", "-D", device, wav],
                    "aplay": ["aplay", "-q", "-D", device, wav]}
        if server == "PipeWire":
            commands["pw-cat"] = ["pw-cat", "--playback", wav]
        return commands
    return {"alsaaudio-record": [f"{tools}/alsaaudio-record", "-q", "-D", device, "-f", "dat",
                                 "-d", str(seconds), out],
            "arecord": ["arecord", "-q", "-D", device, "-f", "dat", "-d", str(seconds), out]}


def tools_tables(args, servers, base, tmp, markdown):
    seconds = max(int(args.seconds), 2)
    for server, directory, device in servers:
        env = server_env(server, directory, base)
        pipewire = server == "PipeWire"
        server_pid = open(f"{directory}/{'pipewire.pid' if pipewire else 'pulseaudio.pid'}").read().strip()
        for direction, ref in (("play", "aplay"), ("record", "arecord")):
            full = tool_commands(args.tools, server, device, direction, tmp, seconds)
            short = tool_commands(args.tools, server, device, direction, tmp, 1)
            rows = {m: {k: [] for k in ("cpu", "switches", "server", "graph")} for m in full}
            for _ in range(args.rounds):
                for m in full:
                    before = process_cpu(server_pid)
                    cpu_full, switches_full = rusage_of(full[m], env)
                    middle = process_cpu(server_pid)
                    cpu_short, switches_short = rusage_of(short[m], env)
                    after = process_cpu(server_pid)
                    audio = seconds - 1
                    cpu = max(cpu_full - cpu_short, 0) / audio * 1000
                    server_ms = max((middle - before) - (after - middle), 0) / audio * 1000
                    rows[m]["cpu"].append(cpu)
                    rows[m]["switches"].append(max(switches_full - switches_short, 0) / audio)
                    rows[m]["server"].append(server_ms)
                    rows[m]["graph"].append(cpu + server_ms)
            table(f"the tools at their defaults: {direction} through {server}, per second of audio",
                  rows, [("cpu", "{:.1f}"), ("switches", "{:.0f}"), ("server", "{:.1f}"),
                         ("graph", "{:.1f}")], markdown, ref)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--pulse", required=True)
    parser.add_argument("--pipewire", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--null-seconds", type=float, default=20000)
    parser.add_argument("--chart")
    parser.add_argument("--markdown")
    parser.add_argument("--chosen-only", action="store_true",
                        help="only the tables of the chosen shapes (200/50 and 400/100 ms)")
    parser.add_argument("--tools", help="the folder of alsaaudio-play and alsaaudio-record")
    parser.add_argument("--tools-only", action="store_true",
                        help="only the tables of the tools at their defaults")
    args = parser.parse_args()
    base = dict(os.environ)
    servers = [("PulseAudio", args.pulse, "pulse"), ("PipeWire", args.pipewire, "default")]
    markdown, panels = [], []

    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "tone.raw")
        with open(raw, "wb") as f:  # silence is as costly to move as sound
            f.write(bytes(int(args.seconds * RATE) * FRAME))
        if args.tools:
            tools_tables(args, servers, base, tmp, markdown)
        for server, directory, device in servers if not args.tools_only else ():
            env = server_env(server, directory, base)
            pipewire = server == "PipeWire"
            server_pid = open(f"{directory}/{'pipewire.pid' if pipewire else 'pulseaudio.pid'}").read().strip()
            for direction in ("play", "record"):
                tool = "aplay" if direction == "play" else "arecord"
                # At a buffer the client chose, against the floor at the same
                # buffer and period (a period per wake-up) and the ALSA tool.
                for (buffer_ms, period_ms), lib, floor in (((200, 50), "lib50", "floor50"),
                                                            ((400, 100), "lib100", "floor100")):
                    callback = "cb" + lib[3:]  # a callback stream at the same shape
                    chosen = {m: {k: [] for k in ("cpu", "own", "switches", "own switches")}
                              for m in (lib, callback, floor, tool)}
                    for _ in range(args.rounds):
                        for m in chosen:
                            r = (run_tool(tool, device, args.seconds, raw, env, (buffer_ms, period_ms))
                                 if m == tool else
                                 run_bench(args.binary, f"{m}-{direction}", device, args.seconds, env))
                            chosen[m]["cpu"].append(r["cpu"] * 1000)
                            chosen[m]["switches"].append(r["switches"])
                            chosen[m]["own"].append(r["own"] * 1000 if r["own"] is not None else None)
                            chosen[m]["own switches"].append(r["own switches"])
                    table(f"{direction} through {server} at {buffer_ms}/{period_ms} ms, per second of audio",
                          chosen, [("cpu", "{:.1f}"), ("own", "{:.1f}"), ("switches", "{:.0f}"),
                                   ("own switches", "{:.0f}")], markdown, floor)
                if args.chosen_only:
                    continue
                methods = ["lib", "libfloat", "lib50", "floor", "bare", "portaudio", "portaudio-p64"]
                if direction == "play":  # the library with a video clock reading its position
                    methods.insert(1, "libclock")
                if not pipewire:  # the simple API speaks PulseAudio's own protocol
                    methods += ["simple", "simple-p64"]
                methods.append(tool)
                keys = ["cpu", "own", "switches", "own switches", "server", "graph"] + (
                    ["quantum"] if pipewire else [])
                rows = {m: {k: [] for k in keys} for m in methods}
                for _ in range(args.rounds):
                    for m in methods:
                        before = process_cpu(server_pid)
                        if m == tool:
                            r = run_tool(tool, device, args.seconds, raw, env)
                        else:
                            r = run_bench(args.binary, f"{m}-{direction}", device, args.seconds, env)
                        rows[m]["cpu"].append(r["cpu"] * 1000)
                        rows[m]["switches"].append(r["switches"])
                        rows[m]["own"].append(r["own"] * 1000 if r["own"] is not None else None)
                        rows[m]["own switches"].append(r["own switches"])
                        server_ms = (process_cpu(server_pid) - before) * 1000 / args.seconds
                        rows[m]["server"].append(server_ms)
                        rows[m]["graph"].append(r["cpu"] * 1000 + server_ms)
                if pipewire:
                    for m in methods:
                        command = ([tool] + alsa_tool_params(device) +
                                   ([raw] if tool == "aplay" else ["--samples=96000", "/dev/null"])
                                   if m == tool else
                                   [args.binary, f"{m}-{direction}", device, "2"])
                        if m == tool:
                            with open(raw, "r+b") as f:
                                f.truncate(2 * RATE * FRAME)
                        rows[m]["quantum"].append(quantum_while(
                            lambda: subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL), env))
                title = (f"{direction} through {server} (null sink), per second of audio")
                table(title, rows, [("cpu", "{:.1f}"), ("own", "{:.1f}"), ("switches", "{:.0f}"),
                                    ("own switches", "{:.0f}"), ("server", "{:.1f}"),
                                    ("graph", "{:.1f}")] +
                      ([("quantum", "{:.0f}")] if pipewire else []),
                      markdown, "floor")
                # The whole graph's cost of the chosen shape, against the
                # library's own and PortAudio at its own period.
                graph = {m: statistics.median(rows[m]["graph"]) for m in ("lib", "lib50", "portaudio")}
                line = (f"  whole graph at 50 ms periods: {graph['lib50'] / graph['lib']:.2f}x the "
                        f"library's shape, {graph['lib50'] / graph['portaudio']:.2f}x PortAudio's")
                print(line)
                markdown.append(line.strip() + "\n")
                panels.append((f"{direction}, {server}", rows))

        for direction in ("play", "record") if not (args.chosen_only or args.tools_only) else ():
            rows = {m: {"fps": []} for m in ("lib", "libfloat", "bare")}
            for _ in range(args.rounds):
                for m in rows:
                    r = run_bench(args.binary, f"{m}-{direction}", "null", args.null_seconds, base)
                    rows[m]["fps"].append(r["fps"] / 1e6)
            table(f"{direction} on ALSA's null PCM: million frames per second",
                  rows, [("fps", "{:.0f}")], markdown, "bare")

    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n\n".join(markdown) + "\n")
    if args.chart and panels:
        chart(args.chart, panels)


if __name__ == "__main__":
    main()
