#!/usr/bin/env python3
"""Benchmark of the firmware on the virtual board.

Runs fixed scenarios on scope-sim and prints one table of the figures that
matter for the instrument's speed, each with its ratio to the limit it is
measured against and the goal set for it; writes the same as JSON.

Cycle figures come from the board's own cycle accounting (the summary of
--stats and the callgrind profile of --profile) and are exact and repeatable.
Only scope-sim's own speed is wall clock, and is marked as such.

A figure over a window of simulated time is the difference of two runs of the
same scenario, one ending where the window starts and one where it ends: the
runs are deterministic, so the longer one repeats the shorter one exactly.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

HCLK = 64_000_000
PS_PER_CYCLE = 1_000_000_000_000 // HCLK  # 15,625 ps

# The limits the figures are measured against.
FULL_REFRESH_BYTES = 1048                      # 8 pages x (3 commands + 128 data)
WIRE_LIMIT_US = FULL_REFRESH_BYTES * 8 * 0.1   # 100 ns per bit: 838.4 us
BIT_LIMIT_CYCLES = 100e-9 * HCLK               # 6.4
SWEEPS_LIMIT = 185                             # back-to-back 5.406 ms sample blocks
GENERATOR_LIMIT = 3788                         # one step per 264 us PWM period

# Goals (the figures the speed work aims at), with the image's baseline.
BASE_FLASH, BASE_RAM, BASE_STACK = 38324, 4948, 2556

SWEEP_TIME_BASES = [1, 2, 4, 8]  # L steps through them (every 2 x value-th entry of a block)
CORES = ["builtin", "unicorn"]  # scope-sim's CPU cores, side by side in the speed figures
SPEED_SECONDS = 5.0             # simulated seconds of each speed run
INPUTS = ["--mic", "sine:1000:1", "--wave", "loopback:200"]
PRESS_GAP = 0.41  # s between start-up presses: each button waits 400 ms before it acts


def fail(message):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(1)


# ------------------------------------------------------------------ profiles

def read_profile(path):
    """Per function: self cycles, calls into it, cycles inside those calls;
    and the same for the calls still running at the end ("# running:" lines)."""
    names = {}
    self_cycles = defaultdict(int)
    calls = defaultdict(int)
    inclusive = defaultdict(int)
    running_calls = defaultdict(int)
    running_cycles = defaultdict(int)
    fn = cfn = None
    pending_calls = None
    positions = 1  # columns before the costs: "positions: instr line" gives 2

    def name_of(spec):
        m = re.match(r"\((\d+)\)\s*(.*)$", spec)
        if not m:
            return spec
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), spec)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# running: "):
                m = re.match(r"# running: \((\d+)\) (\d+) (\d+)", line)
                name = names.get(m.group(1), m.group(1))
                running_calls[name] += int(m.group(2))
                running_cycles[name] += int(m.group(3))
                continue
            if not line or line.startswith("#"):
                continue
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
            elif line.startswith("fn="):
                fn = name_of(line[3:])
            elif line.startswith("cfn="):
                cfn = name_of(line[4:])
            elif line.startswith("calls="):
                pending_calls = int(line[6:].split()[0])
            elif line[0].isdigit():
                cycles = int(line.split()[positions])
                if pending_calls is not None:
                    calls[cfn] += pending_calls
                    inclusive[cfn] += cycles
                    pending_calls = None
                else:
                    self_cycles[fn] += cycles
    # Completed calls only: a call still running counts where it ends.
    done_calls = {n: calls[n] - running_calls[n] for n in calls}
    done_cycles = {n: inclusive[n] - running_cycles[n] for n in inclusive}
    return {"self": dict(self_cycles), "calls": dict(calls), "inclusive": dict(inclusive),
            "done_calls": done_calls, "done_cycles": done_cycles}


def find_function(profile, *candidates):
    """The first of the names (without their argument lists) the profile has."""
    for want in candidates:
        for name in profile["calls"]:
            if name == want or name.startswith(want + "("):
                return name
    return None


def window(a, b, *candidates):
    """(calls, cycles inside them) of a function: the calls that ended
    between the ends of runs a and b, each with its whole cost."""
    name = find_function(b["profile"], *candidates)
    if name is None:
        return None, None
    calls = b["profile"]["done_calls"].get(name, 0) - a["profile"]["done_calls"].get(name, 0)
    cycles = b["profile"]["done_cycles"].get(name, 0) - a["profile"]["done_cycles"].get(name, 0)
    return calls, cycles


# ------------------------------------------------------------------ runs

class Runner:
    def __init__(self, sim, elf, work, profile, core=None):
        self.sim, self.elf, self.work, self.profile, self.core = sim, elf, work, profile, core

    def run(self, name, seconds, extra=(), profile=True, vcd=False, core=None):
        stats = os.path.join(self.work, name + ".json")
        args = [self.sim, "--elf", self.elf, "--run", f"{seconds:.6f}s", "--stats", stats, *INPUTS, *extra]
        core = core or self.core
        if core:
            args += ["--core", core]
        out = {"name": name, "seconds": seconds, "core": core}
        if profile and self.profile:
            out["profile_path"] = os.path.join(self.work, name + ".callgrind")
            args += ["--profile", out["profile_path"]]
        if vcd:
            out["vcd_path"] = os.path.join(self.work, name + ".vcd")
            args += ["--vcd", out["vcd_path"]]
        # The child's own peak resident memory comes with its exit status.
        child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out["peak_rss_mb"] = usage.ru_maxrss / 1024  # KiB on Linux
        out["cpu_seconds"] = usage.ru_utime + usage.ru_stime
        if child.returncode != 0:
            why = (stderr.strip().splitlines() or ["no message"])[0]
            fail(f"scope-sim failed on scenario {name} (status {child.returncode}): {why}")
        with open(stats) as f:
            out["stats"] = json.load(f)
        if "profile_path" in out:
            out["profile"] = read_profile(out["profile_path"])
            if out["profile"]["self"] and sum(out["profile"]["self"].values()) != out["stats"]["cycles"]:
                fail(f"profile of {name}: total cycles differ from the summary's")
        return out


def presses(button, count, hold="405ms"):
    args = []
    for i in range(count):
        args += ["--press", f"{button}@{1 + 1000 * PRESS_GAP * i:.0f}ms:{hold}"]
    return args


def scenarios(quick, speed_repeats=3):
    """The window, the number of sweep time bases, and the runs: (name,
    seconds, extra arguments, profiled, traced), those that may run side by
    side and those to run alone. Quick: the sweep view and the link only,
    over short windows (a smoke test of the bench itself)."""
    span = 0.05 if quick else 2.0
    bases = 1 if quick else len(SWEEP_TIME_BASES)
    runs = []
    for k in range(bases):
        # k presses of L during start-up (before the capture cycle starts)
        start = (0.05 if quick else 0.1) + PRESS_GAP * k
        runs += [(f"sweep{k}_a", start, presses("L", k), True, False),
                 (f"sweep{k}_b", start + span, presses("L", k), True, False)]
    runs.append(("link", 0.03 if quick else 0.04, [], False, True))
    if quick:
        return span, bases, runs, []
    roll_start, spectrum_start = 0.5, 0.35
    runs += [("roll_a", roll_start, presses("D", 1), True, False),
             ("roll_b", roll_start + span, presses("D", 1), True, False),
             ("spectrum_pre", 0.205, presses("OK", 1, "250ms"), True, False),  # OK has acted; no pass yet
             ("spectrum_a", spectrum_start, presses("OK", 1, "250ms"), True, False),
             ("spectrum_b", spectrum_start + span, presses("OK", 1, "250ms"), True, False)]
    # scope-sim's own speed on both CPU cores, 5 s of each view (the roll
    # view's run also gives the peak resident memory): one at a time, after
    # the rest, so that nothing else competes for the host.
    alone = []
    for repeat in range(speed_repeats):
        for core in CORES:
            alone += [(f"speed_sweep_{core}_{repeat}", SPEED_SECONDS, [], False, False, core),
                      (f"speed_roll_{core}_{repeat}", SPEED_SECONDS, presses("D", 1), False, False, core),
                      (f"speed_spectrum_{core}_{repeat}", SPEED_SECONDS, presses("OK", 1, "250ms"), False, False, core)]
    return span, bases, runs, alone


# ------------------------------------------------------------------ the link

def link_bit_cycles(vcd_path, after_ps=20_000_000_000):
    """Median SCK period inside a byte, in cycles, from the trace (after start-up)."""
    ids = {}
    rising = []
    last = {}
    with open(vcd_path) as f:
        now = 0
        for line in f:
            if line.startswith("$var"):
                parts = line.split()
                ids[parts[3]] = parts[4]
            elif line.startswith("#"):
                now = int(line[1:])
            elif line[:1] in "01" and len(line) > 1:
                wire = ids.get(line[1:].strip())
                if wire is None:
                    continue
                if wire.endswith("_SCK") and line[0] == "1" and last.get(wire) == "0":
                    rising.append(now)
                last[wire] = line[0]
    # Bytes are framed by eight rising edges from the first; the gaps inside
    # them are the bit times.
    periods = []
    for start in range(0, len(rising) - 7, 8):
        if rising[start] >= after_ps:
            periods += [rising[j + 1] - rising[j] for j in range(start, start + 7)]
    periods.sort()
    if not periods:
        return None
    return periods[len(periods) // 2] / PS_PER_CYCLE


# ------------------------------------------------------------------ the image

def image_report(report_text):
    def number(pattern):
        m = re.search(pattern, report_text)
        return int(m.group(1)) if m else None
    return {"flash": number(r"flash\s+(\d+) of"), "static_ram": number(r"static RAM\s+(\d+) of"),
            "stack": number(r"stack, worst case (\d+) bytes")}


def build_report(repo):
    done = subprocess.run(["cmake", "--build", "--preset", "target"], cwd=repo, capture_output=True, text=True)
    if done.returncode != 0:
        fail("the chip build failed:\n" + done.stdout[-2000:] + done.stderr[-2000:])
    return done.stdout


# ------------------------------------------------------------------ figures

def figure(key, label, value, unit, limit=None, goal=None, higher_is_better=False, wall_clock=False, note=None):
    if limit is not None:
        limit = round(limit, 3)
    f = {"key": key, "label": label, "value": value, "unit": unit, "limit": limit, "goal": goal,
         "higher_is_better": higher_is_better, "wall_clock": wall_clock}
    if unit == "cycles" and value is not None:
        f["us"] = round(value / HCLK * 1e6, 3)
    f["ratio"] = round(value / limit, 3) if value is not None and limit else None
    if goal is not None and value is not None:
        f["goal_met"] = value >= goal if higher_is_better else value <= goal
    if note:
        f["note"] = note
    return f


def collect(runs, span, bases, image):
    r = {run["name"]: run for run in runs}
    figs = []
    profiled = "profile" in r["sweep0_b"]

    # Refreshes, per call over the window (profile).
    full = partial = None
    if profiled:
        calls, cycles = window(r["sweep0_a"], r["sweep0_b"], "OLED_Refresh_Gram", "OLED_Refresh")
        if calls:
            full = cycles / calls
        if "roll_b" in r:
            calls, cycles = window(r["roll_a"], r["roll_b"], "OLED_Refresh_Part")
            if calls:
                partial = cycles / calls
    if full is not None:
        figs.append(figure("full_refresh_cycles", "full refresh (sweep view, per call)", round(full, 1), "cycles",
                           limit=WIRE_LIMIT_US * HCLK / 1e6, goal=70400,
                           note="limit: 1,048 bytes x 8 bits x 100 ns = 838.4 us; goal also <= 1.31 x the limit"))
        figs.append(figure("link_byte_cycles", "link: one byte (full refresh / 1,048 bytes)",
                           round(full / FULL_REFRESH_BYTES, 2), "cycles", limit=8 * BIT_LIMIT_CYCLES))
    if partial is not None:
        figs.append(figure("partial_refresh_cycles", "partial refresh (roll view, per call)", round(partial, 1), "cycles"))
    bit = link_bit_cycles(r["link"]["vcd_path"])
    if bit is not None:
        figs.append(figure("link_bit_cycles", "link: one bit inside a byte (median SCK period)", round(bit, 2), "cycles",
                           limit=BIT_LIMIT_CYCLES))

    # The sweep view at each time base.
    for k in range(bases):
        a, b = r[f"sweep{k}_a"], r[f"sweep{k}_b"]
        tb = SWEEP_TIME_BASES[k]
        median = captures(b, "sweep")["median_cycles"]
        count = captures(b, "sweep")["count"] - captures(a, "sweep")["count"]
        fastest = k == 0
        figs.append(figure(f"sweep{k}_capture_cycles", f"sweep capture cycle, time base {tb} (median)", median, "cycles",
                           goal=95000 if fastest else None))
        figs.append(figure(f"sweep{k}_sweeps_per_s", f"sweeps/s, time base {tb}", round(count / span, 1), "1/s",
                           limit=SWEEPS_LIMIT, goal=145 if fastest else None, higher_is_better=True))

    if "roll_b" in r:
        figs += roll_and_spectrum(r, span, profiled)
    figs += generator(r, span)
    figs += image_figures(runs, image)
    figs += sim_figures(r)
    return figs


def sim_figures(r):
    """scope-sim's own speed on both cores (medians of the repeated runs),
    their ratio, the time per guest instruction and the peak memory."""
    figs = []
    goals = {"sweep": 10.0, "roll": 4.0, "spectrum": 50.0}

    def median_of(view, core, key):
        values = sorted(key(run) for name, run in r.items() if name.startswith(f"speed_{view}_{core}_"))
        return values[len(values) // 2] if values else None

    speed = {}
    for view in ("sweep", "roll", "spectrum"):
        for core in CORES:
            value = median_of(view, core, lambda run: run["stats"]["speed"])
            if value is None:
                continue
            speed[(view, core)] = value
            builtin = core == "builtin"
            figs.append(figure(f"sim_speed_{view}" + ("" if builtin else f"_{core}"),
                               f"scope-sim speed, {view} view, {core} core (wall clock)", round(value, 2), "x real time",
                               goal=goals[view] if builtin else None, higher_is_better=True, wall_clock=True))
    # The same on the processor time the run got: on a loaded machine the
    # wall clock counts the waits for a processor too.
    for view in ("sweep", "roll", "spectrum"):
        for core in CORES:
            value = median_of(view, core, lambda run: run["seconds"] / max(1e-9, run["cpu_seconds"]))
            if value is not None:
                figs.append(figure(f"sim_cpu_speed_{view}_{core}", f"scope-sim speed, {view} view, {core} core (processor time)",
                                   round(value, 2), "x real time", wall_clock=True))
    if ("roll", "builtin") in speed and ("roll", "unicorn") in speed:
        figs.append(figure("sim_speed_ratio_roll", "builtin / unicorn speed, roll view (wall clock)",
                           round(speed[("roll", "builtin")] / speed[("roll", "unicorn")], 2), "x", goal=5.0,
                           higher_is_better=True, wall_clock=True))
    for core in CORES:
        ns = median_of("roll", core, lambda run: 1e9 * run["stats"]["wall_seconds"] / max(1, run["stats"]["instructions"]))
        if ns is not None:
            figs.append(figure(f"sim_ns_per_instruction_{core}", f"wall time per guest instruction, roll view, {core} core",
                               round(ns, 2), "ns", goal=6.0 if core == "builtin" else None, wall_clock=True))
        rss = median_of("roll", core, lambda run: run["peak_rss_mb"])
        if rss is not None:
            figs.append(figure(f"sim_peak_rss_{core}", f"peak resident memory, {SPEED_SECONDS:g} s run, {core} core",
                               round(rss, 1), "MB", goal=19.0 if core == "builtin" else None))
    return figs


def captures(run, view):
    return run["stats"]["capture_cycles"][view]


def roll_and_spectrum(r, span, profiled):
    figs = []
    a, b = r["roll_a"], r["roll_b"]
    roll_block = captures(b, "roll")["median_cycles"]
    blocks = captures(b, "roll")["count"] - captures(a, "roll")["count"]
    groups_per_block = 32  # at the default time base: one group per 16 entries of the 500
    if profiled:
        steps, _ = window(a, b, "Roll_Step")
        masks, _ = window(a, b, "Add_MASK")
        if steps and masks:
            groups_per_block = round(masks / steps)
    points = groups_per_block * blocks
    figs.append(figure("roll_capture_cycles", "roll capture cycle, one block (median)", roll_block, "cycles", goal=700000))
    figs.append(figure("roll_group_cycles", f"roll capture cycle per group ({groups_per_block} per block)",
                       round(roll_block / groups_per_block, 1), "cycles"))
    figs.append(figure("roll_points_per_s", "roll points/s", round(points / span, 1), "1/s", higher_is_better=True))

    # The spectrum pass on entry.
    figs.append(figure("spectrum_pass_cycles", "spectrum pass (on entry)", captures(r["spectrum_b"], "spectrum")["max_cycles"],
                       "cycles", goal=450000))
    return figs


def generator(r, span):
    """Steps per second in each view, and the longest gap between two."""
    figs = []
    goals = {"sweep": 3030, "roll": 1300, "spectrum": None}
    longest = 0
    for view, name in (("sweep", "sweep0"), ("roll", "roll"), ("spectrum", "spectrum")):
        if name + "_b" not in r:
            continue
        a, b = r[name + "_a"], r[name + "_b"]
        steps = b["stats"]["generator"]["steps"] - a["stats"]["generator"]["steps"]
        label = "spectrum standing" if view == "spectrum" else view
        figs.append(figure(f"generator_{view}_steps_per_s", f"generator steps/s, {label} view", round(steps / span, 1),
                           "1/s", limit=GENERATOR_LIMIT, goal=goals[view], higher_is_better=True))
        longest = max(longest, b["stats"]["generator"]["longest_gap_us"])
    figs.append(figure("generator_longest_hold_off_us", "generator: longest hold-off", round(longest, 1), "us",
                       limit=1e6 / GENERATOR_LIMIT))
    return figs


def image_figures(runs, image):
    """Flash, static RAM and stack from the image report; the peak stack and
    the panel's timing faults over every run."""
    figs = []
    if image["flash"] is not None:
        figs.append(figure("flash_bytes", "flash", image["flash"], "bytes", limit=65536, goal=BASE_FLASH + 4096))
    if image["static_ram"] is not None:
        figs.append(figure("static_ram_bytes", "static RAM", image["static_ram"], "bytes", limit=8192, goal=BASE_RAM + 512))
    if image["stack"] is not None:
        figs.append(figure("stack_worst_bytes", "worst-case stack (image report)", image["stack"], "bytes", goal=BASE_STACK))
    peak = max(run["stats"]["peak_stack_bytes"] for run in runs)
    figs.append(figure("stack_peak_bytes", "measured peak stack (all scenarios)", peak, "bytes", limit=image["stack"]))
    faults = sum(run["stats"]["panel"]["timing_faults"] for run in runs)
    figs.append(figure("panel_timing_faults", "panel timing faults (all scenarios)", faults, "", goal=0))
    return figs


def top_functions(runs, count=8):
    """Per view, the functions with the most self cycles over its window,
    main (the idle loop) left out, with their share of the rest."""
    r = {run["name"]: run for run in runs}
    windows = {"sweep view": ("sweep0_a", "sweep0_b"), "roll view": ("roll_a", "roll_b"),
               "spectrum pass": ("spectrum_pre", "spectrum_a")}
    out = {}
    for view, (first, last) in windows.items():
        if last not in r or "profile" not in r[last]:
            continue
        before, after = r[first]["profile"]["self"], r[last]["profile"]["self"]
        cycles = {n: c - before.get(n, 0) for n, c in after.items() if n != "main"}
        busy = sum(cycles.values())
        best = sorted(cycles.items(), key=lambda item: (-item[1], item[0]))[:count]
        out[view] = [{"name": n, "self_cycles": c, "share": round(c / busy, 4) if busy else 0} for n, c in best]
    return out


def print_top(top, out):
    for view, rows in top.items():
        out.write(f"\n{view}: self cycles by function over its window (main's idle loop left out)\n")
        for row in rows:
            out.write(f"  {row['share'] * 100:5.1f} %  {row['self_cycles']:>12,}  {row['name']}\n")


def print_table(figs, out):
    def fmt(v):
        if v is None:
            return ""
        if isinstance(v, float):
            text = f"{v:,.3f}" if abs(v) < 100 else f"{v:,.1f}"
            return text.rstrip("0").rstrip(".")
        return f"{v:,}"

    def time(us):
        if us is None:
            return ""
        if us >= 1000:
            return f"{us / 1000:,.3f} ms"
        return f"{us:,.1f} us" if us >= 1 else f"{us * 1000:.1f} ns"

    rows = [("figure", "value", "unit", "time", "limit", "ratio", "goal", "")]
    for f in figs:
        ratio = f"{f['ratio']:.2f}x" if f["ratio"] is not None else ""
        goal = ""
        if f["goal"] is not None:
            goal = (">= " if f["higher_is_better"] else "<= ") + fmt(f["goal"])
        met = {True: "ok", False: "missed"}.get(f.get("goal_met"), "")
        rows.append((f["label"], fmt(f["value"]), f["unit"], time(f.get("us")), fmt(f["limit"]), ratio, goal, met))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    left = {0, 2}
    for n, row in enumerate(rows):
        cells = [cell.ljust(widths[i]) if i in left else cell.rjust(widths[i]) for i, cell in enumerate(row)]
        out.write("  ".join(cells).rstrip() + "\n")
        if n == 0:
            out.write("  ".join("-" * w for w in widths[:-1]) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", default=os.path.join(repo, "build/sim/sim/scope-sim"))
    parser.add_argument("--elf", default=os.path.join(repo, "build/target/firmware.elf"))
    parser.add_argument("--out", default=os.path.join(repo, "build/bench/bench.json"))
    parser.add_argument("--report", help="the chip build's size and stack report (default: from a chip build)")
    parser.add_argument("--no-build", action="store_true", help="take no report from a chip build")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--quick", action="store_true", help="short windows, one time base, no speed runs (a smoke test)")
    parser.add_argument("--core", choices=CORES, help="the CPU core of the cycle figures' runs (default: scope-sim's own)")
    parser.add_argument("--speed-repeats", type=int, default=3, help="runs of each speed figure, the median taken (default 3)")
    args = parser.parse_args()

    for path, what in ((args.sim, "scope-sim"), (args.elf, "the image")):
        if not os.path.exists(path):
            fail(f"{what} not found: {path}")
    if args.report:
        with open(args.report) as f:
            report = f.read()
    elif args.no_build:
        report = ""
    else:
        report = build_report(repo)
    image = image_report(report)

    help_text = subprocess.run([args.sim, "--help"], capture_output=True, text=True).stdout
    profile = "--profile" in help_text
    with tempfile.TemporaryDirectory(prefix="bench_") as work:
        runner = Runner(args.sim, args.elf, work, profile, args.core)
        span, bases, plan, alone = scenarios(args.quick, max(1, args.speed_repeats))
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            runs = list(pool.map(lambda s: runner.run(*s), plan))
        runs += [runner.run(*s) for s in alone]
        figs = collect(runs, span, bases, image)
        top = top_functions(runs)

    result = {"hclk_hz": HCLK, "window_seconds": span, "inputs": INPUTS, "profiled": profile, "figures": figs,
              "top_functions": top}
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    print_table(figs, sys.stdout)
    print_top(top, sys.stdout)
    print(f"\n(window {span:g} s of simulated time per figure; wall clock only where marked; written to {args.out})")


if __name__ == "__main__":
    main()
