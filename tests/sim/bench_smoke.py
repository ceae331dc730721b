#!/usr/bin/env python3
"""The bench script on its short scenario: it runs, and its JSON holds the
figures it printed, each a number with its unit.
Usage: bench_smoke.py BENCH SIM ELF"""

import json
import os
import subprocess
import sys
import tempfile

from tool_test import tool_sim_elf

bench, sim, elf = tool_sim_elf()

with tempfile.TemporaryDirectory() as work:
    out = os.path.join(work, "bench.json")
    done = subprocess.run([sys.executable, bench, "--quick", "--no-build", "--jobs", "2", "--sim", sim, "--elf", elf,
                           "--out", out], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"bench failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    with open(out) as f:
        result = json.load(f)

figures = {f["key"]: f for f in result["figures"]}
problems = []
for key in ("full_refresh_cycles", "link_bit_cycles", "sweep0_capture_cycles", "sweep0_sweeps_per_s",
            "generator_sweep_steps_per_s", "stack_peak_bytes", "panel_timing_faults"):
    f = figures.get(key)
    if f is None:
        problems.append(f"no figure {key}")
    elif not isinstance(f["value"], (int, float)) or f["value"] < 0:
        problems.append(f"{key}: value {f['value']!r}")
    elif f["label"] not in done.stdout:
        problems.append(f"{key}: not in the printed table")
if not result.get("profiled"):
    problems.append("scope-sim was run without --profile")
if problems:
    sys.exit("\n".join(problems) + "\n" + done.stdout)
print(done.stdout)
