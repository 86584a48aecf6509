# The two commands of the README:
#   make run [ARGS="scenario.json --json"]  build the host tools and boot a scenario in the simulator
#   make test                               build everything (the .efi image included) and run every test
#   make qemu [SMP=N]                       boot the image on QEMU's test platform (default 8 processors)
# The image lands in build/efi/cpu_driver.efi.

JOBS ?= $(shell nproc)
HOST_CONFIGS := host asan tsan

SMP ?= 8

.PHONY: run test setup efi qemu-platform qemu host $(HOST_CONFIGS) clean format

run: setup host
	./build/host/cpusim $(ARGS)

test: setup efi qemu-platform $(HOST_CONFIGS)
	cd build/host && ctest --output-on-failure -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

setup:
	@bash scripts/setup.sh

efi: setup
	$(MAKE) -f efi/efi.mk -j $(JOBS)

qemu-platform: setup
	$(MAKE) -f qemu/qemu.mk -j $(JOBS)

qemu: efi qemu-platform host
	./qemu/boot.sh $(SMP) build/qemu/boot.log; status=$$?; ./build/host/qemulog build/qemu/boot.log && exit $$status

build/%/build.ninja:
	cmake -S . -B build/$* -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=$(subst host,none,$*) \
	  -DEFI_IMAGE=$(CURDIR)/build/efi/cpu_driver.efi -DQEMU_PLATFORM=$(CURDIR)/build/qemu/platform.bin

$(HOST_CONFIGS): %: setup build/%/build.ninja
	cmake --build build/$* -j $(JOBS)

format:
	find driver sim tools tests -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
