# The two commands of the README:
#   make run [ARGS="scenario.json --json"]  build the host tools and boot a scenario in the simulator
#   make test                               build everything (the .efi image included) and run every test
#   make qemu [SMP=N] [CPU=MODEL] [MEM=SIZE] [SOCKETS=N]
#                                           boot the image on QEMU's test platform (default 8
#                                           processors, QEMU's default model, 512 MiB, one socket)
#   make fuzz [FUZZ_SECONDS=N]              fuzz the scenario reader and the actions for N seconds
#                                           (not part of make test); findings land in build/fuzz
#   make timelines                          draw the timeline pictures of docs/timeline.md again
# The image lands in build/efi/cpu_driver.efi.

JOBS ?= $(shell nproc)
HOST_CONFIGS := host asan tsan
FUZZ_SECONDS ?= 300
FUZZ_CORPUS := build/fuzz/corpus

SMP ?= 8

.PHONY: run test bench timelines setup efi qemu-platform qemu host $(HOST_CONFIGS) fuzz clean format

# make run builds cpusim and what it links, nothing else: not the tests, not the sanitizer builds.
run: setup build/host/build.ninja
	cmake --build build/host -j $(JOBS) --target cpusim
	./build/host/cpusim $(ARGS)

test: setup efi qemu-platform $(HOST_CONFIGS)
	cd build/host && ctest --output-on-failure -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

# The image's size in all and by section; counts of MSR writes, cache-disable brackets and WBINVDs
# of typical MTRR requests; the MP start-up's virtual time against its mandated waits, and the wall
# time of a boot.
bench: setup efi build/host/build.ninja
	cmake --build build/host -j $(JOBS) --target image_size mtrr_write_counts mp_startup_time
	./build/host/image_size build/efi/cpu_driver.efi
	./build/host/mtrr_write_counts
	./build/host/mp_startup_time

# The example timelines in docs/examples, drawn by the current build; make test checks that they
# still match what it draws.
timelines: setup build/host/build.ninja
	cmake --build build/host -j $(JOBS) --target cpusim
	./build/host/cpusim --timeline docs/examples/timeline-default.svg >/dev/null
	./build/host/cpusim docs/examples/timeline-64.json --timeline docs/examples/timeline-64.svg \
	  >/dev/null

setup:
	@bash scripts/setup.sh

efi: setup
	$(MAKE) -f efi/efi.mk -j $(JOBS)

qemu-platform: setup
	$(MAKE) -f qemu/qemu.mk -j $(JOBS)
	$(MAKE) -f qemu/qemu.mk -j $(JOBS) PLATFORM_DIR=build/qemu/minimal-gdt \
	  PLATFORM_NASMFLAGS=-DPLATFORM_MINIMAL_GDT

# CPU (a QEMU processor model), MEM (RAM as -m takes it) and SOCKETS change the machine; see
# docs/qemu.md.
qemu: efi qemu-platform build/host/build.ninja
	cmake --build build/host -j $(JOBS) --target qemulog
	QEMU_CPU=$(CPU) QEMU_MEMORY=$(MEM) QEMU_SOCKETS=$(SOCKETS) ./qemu/boot.sh $(SMP) build/qemu/boot.log; status=$$?; ./build/host/qemulog build/qemu/boot.log && exit $$status

build/%/build.ninja:
	cmake -S . -B build/$* -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=$(subst host,none,$*) \
	  -DEFI_IMAGE=$(CURDIR)/build/efi/cpu_driver.efi -DQEMU_PLATFORM=$(CURDIR)/build/qemu/platform.bin

$(HOST_CONFIGS): %: setup build/%/build.ninja
	cmake --build build/$* -j $(JOBS)

# The corpus grows in build/fuzz/corpus from the seeds (the default scenario, docs/examples and a
# few documents exercising every member and action); crash, leak and timeout inputs are written to
# build/fuzz/ as crash-*, leak-* and timeout-*. Fork mode runs the inputs in child processes, each
# for a while, so that an AP parked for good in one input does not pile up threads for the rest;
# a finding ends only its child, and the run goes on to find others until the time is up.
fuzz: setup build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target scenario_fuzzer
	mkdir -p $(FUZZ_CORPUS)
	cp tools/fuzz/seeds/*.json docs/examples/*.json $(FUZZ_CORPUS)/
	sed -n '/R"json(/,/)json"/p' sim/scenario/default_scenario.cpp | sed '1d;$$d' \
	  > $(FUZZ_CORPUS)/default_scenario.json
	cd build/fuzz && ./scenario_fuzzer -fork=1 -ignore_crashes=1 -ignore_timeouts=1 \
	  -ignore_ooms=1 -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	  -max_len=8192 -dict=$(CURDIR)/tools/fuzz/scenario.dict corpus

format:
	find driver sim tools tests -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
