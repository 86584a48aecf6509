# The QEMU test platform: the boot stub (NASM) and the platform (freestanding C++), linked at 1 MiB
# into one flat multiboot image with an a.out-kludge header.
PLATFORM_DIR ?= build/qemu
PLATFORM_IMAGE := $(PLATFORM_DIR)/platform.bin
PLATFORM_ELF := $(PLATFORM_DIR)/platform.elf
PLATFORM_OBJDIR := $(PLATFORM_DIR)/obj

# The driver's memory functions serve the platform too: neither links a C library.
PLATFORM_CXX_SOURCES := $(shell find qemu/platform -name '*.cpp' | sort) driver/arch/image_memory_functions.cpp
PLATFORM_ASM_SOURCES := $(shell find qemu/boot -name '*.nasm' | sort)
PLATFORM_OBJECTS := $(patsubst %.cpp,$(PLATFORM_OBJDIR)/%.o,$(PLATFORM_CXX_SOURCES)) \
  $(patsubst %.nasm,$(PLATFORM_OBJDIR)/%.asm.o,$(PLATFORM_ASM_SOURCES))

PLATFORM_CXXFLAGS := --target=x86_64-unknown-none-elf -std=c++20 -O2 -ffreestanding -fno-exceptions \
  -fno-rtti -fno-asynchronous-unwind-tables -mno-red-zone -fno-stack-protector -fshort-wchar \
  -fno-pic -fno-pie -mcmodel=small -mno-sse -mno-sse2 -mno-mmx -mno-3dnow -mno-avx \
  -Wall -Wextra -Werror -Wglobal-constructors -Wexit-time-destructors -I. -MMD -MP

$(PLATFORM_IMAGE): $(PLATFORM_ELF)
	llvm-objcopy -O binary $< $@

$(PLATFORM_ELF): $(PLATFORM_OBJECTS) qemu/boot/platform.ld
	ld.lld -static -nostdlib -no-pie -z max-page-size=4096 -T qemu/boot/platform.ld \
	  -Map=$(PLATFORM_DIR)/platform.map -o $@ $(PLATFORM_OBJECTS)

$(PLATFORM_OBJDIR)/%.o: %.cpp
	@mkdir -p $(dir $@)
	clang++ $(PLATFORM_CXXFLAGS) -c $< -o $@

$(PLATFORM_OBJDIR)/%.asm.o: %.nasm
	@mkdir -p $(dir $@)
	nasm -f elf64 -MD $@.d -o $@ $<

-include $(shell find $(PLATFORM_OBJDIR) -name '*.d' 2>/dev/null)
