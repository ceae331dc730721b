# Entry points. Each installs what it needs (Debian packages) before it builds.
#   make test      all host tests (unit and system, gdb on the virtual board), after building the image
#   make firmware  the image for the chip: build/target/firmware.{elf,bin,hex,map}
#   make firmware-debug  the same at -Og -g3 in build/target-debug, for a debugger on a board
#   make sim       the virtual board (and the image it runs), nothing run
#   make run       the virtual board on a default scenario, screens in the terminal
#   make flash     write the image to a board through an ST-Link
#   make flash-sim the same against the virtual board (erased, its virtual ST-Link), which then runs it
#   make fuzz      every fuzz target for FUZZ_SECONDS seconds (default 60)
#   make soak      MINUTES simulated minutes (default 10) of random runs of the image (LOCKSTEP=1: checked against the Unicorn engine)
#   make bench     the firmware's speed figures on the virtual board (build/bench/bench.json);
#                  BENCH_STRICT=1: fail when a goal is missed
#   make lockstep  the builtin core checked against the Unicorn engine on the walk, every scenario and the soak's seeds
#   make load      the front panel under 100 watching pages and 50 idle connections (build/load/panel_load.json)
#   make help      this list

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEPS := tools/install-deps.sh

FUZZ_SECONDS ?= 60
MINUTES ?= 10
SOAK := tools/soak.py --sim build/sim/sim/scope-sim --elf build/target/firmware.elf --jobs $(JOBS)
# make test runs each fuzz target this long, and one simulated minute of the
# soak on fixed seeds (the same runs every time; make soak draws random ones):
# seeds whose storms reach each of the three views (all the sweep view, 1, 2
# and 4 the spectrum, 7 and 10 the roll view)
TEST_SOAK_SEEDS := 1 2 3 4 7 10
TEST_FUZZ_SECONDS ?= 3

.PHONY: all help test firmware firmware-debug sim run flash flash-sim bench clean deps-host deps-target deps-sim deps-test deps-fuzz build-host build-fuzz fuzz soak load lockstep

all: firmware sim

# The entry points, from the comment at the top of this file.
help:
	@sed -n 's/^#   make /make /p; s/^#          /    /p' $(firstword $(MAKEFILE_LIST))

deps-host:
	@$(DEPS) host sim
deps-target:
	@$(DEPS) target
deps-fuzz:
	@$(DEPS) host sim fuzz
# What the tests need beyond the builds (each group in tools/install-deps.sh).
TEST_DEPS := profile systest debug editor
deps-test:
	@$(DEPS) $(TEST_DEPS)
# The front panel's browser test: chromium, node and its npm packages.
	@tools/install-web-test.sh

firmware: deps-target
	cmake --preset target >/dev/null
	cmake --build --preset target -j $(JOBS)

firmware-debug: deps-target
	cmake --preset target-debug >/dev/null
	cmake --build --preset target-debug -j $(JOBS)

build-host: deps-host
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

build-fuzz: deps-fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# The scenario files run on the optimised virtual board (make sim).
test: firmware build-host build-fuzz sim deps-test
	ctest --preset host -j $(JOBS)
	FUZZ_JOBS=$(JOBS) tools/run-fuzz.sh build/fuzz $(TEST_FUZZ_SECONDS)
	$(SOAK) $(addprefix --seed ,$(TEST_SOAK_SEEDS))

soak: sim
	$(SOAK) --minutes $(MINUTES) $(if $(LOCKSTEP),--lockstep)

lockstep: sim
	JOBS=$(JOBS) tools/lockstep.sh build/sim/sim/scope-sim build/target/firmware.elf $(TEST_SOAK_SEEDS)

fuzz: build-fuzz
	FUZZ_JOBS=$(JOBS) tools/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

sim: firmware deps-host
	cmake --preset sim >/dev/null
	cmake --build --preset sim -j $(JOBS) --target scope-sim

run: sim
	tools/run-default-scenario.sh build/sim/sim/scope-sim build/target/firmware.elf

load: sim
	python3 tools/panel_load.py --sim build/sim/sim/scope-sim --elf build/target/firmware.elf --out build/load/panel_load.json

bench: sim
	python3 tools/bench.py --sim build/sim/sim/scope-sim --elf build/target/firmware.elf --out build/bench/bench.json
ifneq ($(BENCH_STRICT),)
	@python3 -c 'import json, sys; missed = [f["label"] for f in json.load(open(sys.argv[1]))["figures"] if f.get("goal_met") is False]; print("bench: goals missed: " + "; ".join(missed)) if missed else None; sys.exit(1 if missed else 0)' build/bench/bench.json
endif

flash: firmware
	@$(DEPS) flash
	tools/flash.sh build/target/firmware.elf

flash-sim: sim
	@$(DEPS) flash
	tools/flash-sim.sh build/sim/sim/scope-sim build/target/firmware.elf

clean:
	rm -rf build
