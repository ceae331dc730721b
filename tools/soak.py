#!/usr/bin/env python3
"""Soak of the firmware on the virtual board: many runs with random seeds.

Each seed makes one scenario: a button storm (random buttons, times and holds,
with or without contact bounce, ending some seconds before the run does) and
random sources of every kind on each input (dc, sine, square, triangle, noise,
a generated WAV file, loopback), changing during the run (a scenario file).
The runs go in parallel; after each the summary must show no fault, no timing
fault or protocol warning (a byte cut off by the end of the run is the only
framing warning allowed), capture cycles and generator steps still coming in
the last second, and the peak stack inside the budget. One seed runs twice and
must give the same summary. The seeds of failed runs are printed with the
command that replays them.

Usage: tools/soak.py --sim SCOPE_SIM --elf FIRMWARE.elf [--minutes N] [--run-seconds S]
                     [--jobs J] [--seed SEED]... [--lockstep]

With --lockstep every run also checks the builtin core against the Unicorn
engine instruction by instruction (scope-sim --lockstep; much slower).
"""

import argparse
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

STACK_BUDGET = 2556  # bytes: the image's worst-case stack figure
LIVENESS_SECONDS = 1.0  # capture cycles and generator steps within this of the end
QUIET_SECONDS = 4.0  # no button edge in this last part of a run
BUTTONS = ["OK", "L", "R", "U", "D"]


def write_wav(path, rng):
    """A short PCM file: 8 or 16 bit, one to three channels, a tone plus noise."""
    bits = rng.choice([8, 16])
    channels = rng.randint(1, 3)
    rate = rng.choice([1000, 8000, 22050, 44100, 96000])
    frames = int(rate * rng.uniform(0.01, 0.5))
    hz = rng.uniform(1, rate / 2)
    data = bytearray()
    for i in range(frames):
        v = 0.8 * math.sin(2 * math.pi * hz * i / rate) + rng.uniform(-0.2, 0.2)
        v = max(-1.0, min(1.0 - 1e-9, v))
        for _ in range(channels):
            data += bytes([int((v + 1) * 128) & 0xFF]) if bits == 8 else struct.pack("<h", int(v * 32767))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    return f"wav:{path}"


def signal(rng, wav_path):
    kind = rng.choice(["dc", "sine", "square", "triangle", "noise", "wav", "loopback"])
    if kind == "dc":
        return f"dc:{rng.uniform(-0.5, 3.8):.4f}"
    if kind in ("sine", "square", "triangle"):
        hz = math.exp(rng.uniform(math.log(0.5), math.log(200e3)))
        spec = f"{kind}:{hz:.3f}:{rng.uniform(0, 2):.3f}"
        return spec + (f":{rng.uniform(0, 3.3):.3f}" if rng.random() < 0.5 else "")
    if kind == "noise":
        return f"noise:{rng.uniform(0, 2):.3f}:{rng.randrange(1 << 32)}"
    if kind == "wav":
        return write_wav(wav_path, rng)
    return "loopback" + (f":{rng.uniform(10, 100e3):.1f}" if rng.random() < 0.7 else "")


def scenario(seed, run_seconds, folder):
    """The command-line arguments of one seed's run (outputs excluded)."""
    rng = random.Random(seed)
    run_us = int(run_seconds * 1e6)
    args = ["--run", f"{run_us}us"]
    # The sources, and the changes of source during the run, in a scenario file.
    lines = []
    for name in ("mic", "wave"):
        lines.append(f"0 {name} {signal(rng, os.path.join(folder, f'{seed}_{name}_0.wav'))}")
        for k in range(rng.randint(0, 3)):
            at = rng.randrange(1, run_us)
            lines.append(f"{at}us {name} {signal(rng, os.path.join(folder, f'{seed}_{name}_{k + 1}.wav'))}")
    script = os.path.join(folder, f"{seed}.scenario")
    with open(script, "w") as f:
        f.write("\n".join(sorted(lines, key=lambda line: int(line.split()[0].rstrip("us") or 0))) + "\n")
    args += ["--script", script]
    if rng.random() < 0.5:
        args += ["--bounce", f"{rng.randint(100, 30000)}us"]
    # The storm ends QUIET_SECONDS before the end of the run: every edge sets
    # a button's pending flag, and each pending button runs a handler that
    # busy-waits up to 400 ms above the capture cycle and the generator, so
    # the backlog of a storm takes a while to drain.
    storm_us = max(0, run_us - int(QUIET_SECONDS * 1e6))
    presses = int(storm_us * 1e-6 * rng.uniform(0.2, 6))
    for _ in range(presses):
        hold = rng.choice([rng.randint(1000, 150000), rng.randint(200000, 700000), rng.randint(1000000, 3000000)])
        if hold >= storm_us:
            continue
        at = rng.randrange(storm_us - hold)
        args += ["--press", f"{rng.choice(BUTTONS)}@{at}us:{hold}us"]
    return args


def check(summary, run_seconds):
    """The problems of one run's summary, as a list of short texts."""
    problems = []
    if summary.get("stopped_on_fault"):
        problems.append("fault: " + summary.get("fault", "?"))
    panel = summary["panel"]
    if panel["timing_faults"]:
        problems.append(f"{panel['timing_faults']} timing faults")
    if panel["protocol_warnings"]:
        problems.append(f"{panel['protocol_warnings']} protocol warnings")
    cut_off = [i for i in panel["issues"] if i["kind"] == "framing" and i["text"].startswith("link idle with")
               and i["seconds"] >= run_seconds]
    if panel["framing_warnings"] > len(cut_off):
        problems.append(f"{panel['framing_warnings']} framing warnings")
    if not panel["display_lit"]:
        problems.append("display dark at the end")
    if summary["last_capture_cycle_seconds"] < run_seconds - LIVENESS_SECONDS:
        problems.append(f"last capture cycle at {summary['last_capture_cycle_seconds']} s")
    if summary["generator"]["last_step_seconds"] < run_seconds - LIVENESS_SECONDS:
        problems.append(f"last generator step at {summary['generator']['last_step_seconds']} s")
    if summary["peak_stack_bytes"] > STACK_BUDGET:
        problems.append(f"peak stack {summary['peak_stack_bytes']} bytes over the {STACK_BUDGET}-byte budget")
    return problems


def comparable(summary):
    """The summary without the wall-clock figures and the arguments (the summary's own path differs)."""
    return {k: v for k, v in summary.items() if k not in ("wall_seconds", "speed", "inputs")}


def run(sim, elf, seed, run_seconds, folder, tag="", extra=()):
    stats = os.path.join(folder, f"{seed}{tag}.json")
    # A repeated seed writes its scenario and WAV files in a folder of its
    # own: the first run may still be reading the same names.
    inputs = folder
    if tag:
        inputs = os.path.join(folder, tag.lstrip("_"))
        os.makedirs(inputs, exist_ok=True)
    args = [sim, "--elf", elf] + scenario(seed, run_seconds, inputs) + ["--stats", stats] + list(extra)
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=(60 + 20 * run_seconds) * (30 if extra else 1))
    except subprocess.TimeoutExpired:
        return args, None, ["no end within the wall-clock limit"]
    if done.returncode not in (0, 1) or not os.path.exists(stats):
        line = (done.stderr.strip().splitlines() or ["?"])[0]
        return args, None, [f"exit {done.returncode}: {line}"]
    with open(stats) as f:
        summary = json.load(f)
    problems = check(summary, run_seconds)
    if done.returncode != 0 and not problems:
        problems.append(f"exit {done.returncode}")
    return args, summary, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--minutes", type=float, default=1.0, help="simulated minutes in all (default 1)")
    parser.add_argument("--run-seconds", type=float, default=10.0, help="simulated seconds per run (default 10)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--seed", type=int, action="append", help="run these seeds only (replay)")
    parser.add_argument("--first-seed", type=int,
                        help="seeds counted up from this one instead of random ones (the same runs every time)")
    parser.add_argument("--lockstep", action="store_true",
                        help="check the builtin core against the Unicorn engine in every run (slow)")
    options = parser.parse_args()

    count = max(1, math.ceil(options.minutes * 60 / options.run_seconds))
    if options.seed:
        seeds = options.seed
    elif options.first_seed is not None:
        seeds = [options.first_seed + k for k in range(count)]
    else:
        seeds = [random.SystemRandom().randrange(1 << 48) for _ in range(count)]
    folder = tempfile.mkdtemp(prefix="scope_soak_")
    jobs = [(seed, "") for seed in seeds] + [(seeds[0], "_again")]
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        extra = ["--lockstep"] if options.lockstep else []
        results = list(pool.map(lambda job: run(options.sim, options.elf, job[0], options.run_seconds, folder, job[1], extra),
                                jobs))

    failed = {}
    for (seed, tag), (args, summary, problems) in zip(jobs, results):
        if tag:
            continue
        if summary:
            views = ", ".join(f"{v} {c['count']}" for v, c in summary["capture_cycles"].items())
            print(f"soak: seed {seed}: {views} capture cycles, {summary['generator']['steps']} generator steps, "
                  f"stack {summary['peak_stack_bytes']} B" + (": " + "; ".join(problems) if problems else ""))
        else:
            print(f"soak: seed {seed}: " + "; ".join(problems))
        if problems:
            failed[seed] = args
    first, again = results[0][1], results[-1][1]
    if first and again and comparable(first) != comparable(again):
        print(f"soak: seed {seeds[0]} ran twice with different summaries")
        failed.setdefault(seeds[0], results[0][0])
    elif not (first and again):
        failed.setdefault(seeds[0], results[0][0])

    simulated = len(seeds) * options.run_seconds
    if failed:
        for seed, args in failed.items():
            print(f"soak: FAILED seed {seed}; replay: {sys.argv[0]} --sim {options.sim} --elf {options.elf} "
                  f"--run-seconds {options.run_seconds:g} --seed {seed}")
            print("      " + " ".join(args[1:]))
        print(f"soak: {len(failed)} of {len(seeds)} runs failed ({simulated:g} simulated seconds); files in {folder}")
        return 1
    shutil.rmtree(folder, ignore_errors=True)
    print(f"soak: {len(seeds)} runs, {simulated:g} simulated seconds (+{options.run_seconds:g} s repeated), "
          f"all passed, the repeated seed {seeds[0]} gave the same summary")
    return 0


if __name__ == "__main__":
    sys.exit(main())
