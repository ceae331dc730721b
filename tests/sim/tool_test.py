"""For the tests of the tools (tools/*.py) on the virtual board: their
arguments TOOL SIM ELF, and a skip (exit 77) when the image is not built,
which under CI (env CI set) is a failure instead."""

import os
import sys


def tool_sim_elf():
    tool, sim, elf = sys.argv[1:4]
    if not os.path.exists(elf):
        if os.environ.get("CI"):
            sys.exit(f"firmware image missing: {elf}")
        print(f"firmware image not built: {elf}")
        sys.exit(77)  # skipped
    return tool, sim, elf
