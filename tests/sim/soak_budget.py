#!/usr/bin/env python3
"""The soak's stack budget is the worst case of the image's report: a run
over the budget the figures give fails, naming it, and figures that cannot
be read stop the soak in one line before anything runs.
Usage: soak_budget.py SOAK SIM ELF"""

import json
import os
import subprocess
import sys
import tempfile

from tool_test import tool_sim_elf

soak, sim, elf = tool_sim_elf()


def run_soak(figures):
    return subprocess.run([sys.executable, soak, "--sim", sim, "--elf", elf, "--figures", figures, "--jobs", "2",
                           "--run-seconds", "1", "--seed", "1"], capture_output=True, text=True)


problems = []
with tempfile.TemporaryDirectory() as work:
    # A budget far below any real stack: the run's peak is over it.
    tight = os.path.join(work, "tight.json")
    with open(tight, "w") as f:
        json.dump({"worst_case_stack_bytes": 64}, f)
    done = run_soak(tight)
    if done.returncode != 1 or "bytes over the 64-byte budget" not in done.stdout:
        problems.append(f"a 64-byte budget: exit {done.returncode}\n{done.stdout}{done.stderr}")

    for name, content in (("missing.json", None), ("empty.json", "{}"), ("broken.json", "{")):
        path = os.path.join(work, name)
        if content is not None:
            with open(path, "w") as f:
                f.write(content)
        done = run_soak(path)
        lines = done.stderr.strip().splitlines()
        if done.returncode == 0 or len(lines) != 1 or not lines[0].startswith("soak: cannot read the image's figures"):
            problems.append(f"{name}: exit {done.returncode}, stderr {done.stderr!r}")

if problems:
    sys.exit("\n".join(problems))
print("soak budget: 4 passed, 0 failed")
