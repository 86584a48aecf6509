# The efi build: every driver source, compiled for the firmware's x86-64 PE32+ target and linked into
# one EFI boot-service driver image with no imports and no C++ runtime.
IMAGE := build/efi/cpu_driver.efi
OBJDIR := build/efi/obj

CXX_SOURCES := $(shell find driver -name '*.cpp' | sort)
ASM_SOURCES := $(shell find driver -name '*.nasm' | sort)
OBJECTS := $(patsubst %.cpp,$(OBJDIR)/%.obj,$(CXX_SOURCES)) $(patsubst %.nasm,$(OBJDIR)/%.asm.obj,$(ASM_SOURCES))

# Optimised for size: the image lives in flash. -Oz with link-time optimisation across all sources,
# one section per function and object so that the linker drops what nothing references and folds
# identical code. Read-only data keeps a section of its own, so that firmware memory protection can
# map the constants non-executable. Sections lie in the file on 32-byte boundaries, as EFI images
# commonly do (the loader places each at its 4 KiB section alignment in memory): 512-byte file
# alignment would spend up to half a KiB of padding per section.
CXXFLAGS := --target=x86_64-unknown-windows -std=c++20 -Oz -flto -ffunction-sections -fdata-sections \
  -ffreestanding -fno-exceptions -fno-rtti \
  -fno-asynchronous-unwind-tables -mno-red-zone -fno-stack-protector -fshort-wchar \
  -mno-sse -mno-sse2 -mno-mmx -mno-3dnow -mno-avx -mno-stack-arg-probe \
  -Wall -Wextra -Werror -Wglobal-constructors -Wexit-time-destructors -I. -MMD -MP
LDFLAGS := /machine:x64 /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint /nodefaultlib /dynamicbase \
  /fixed:no /filealign:32 /opt:ref /opt:icf /map:build/efi/cpu_driver.map

$(IMAGE): $(OBJECTS)
	lld-link $(LDFLAGS) /out:$@ $(OBJECTS)

# A change of the options above builds every object again.
$(OBJECTS): efi/efi.mk

$(OBJDIR)/%.obj: %.cpp
	@mkdir -p $(dir $@)
	clang++ $(CXXFLAGS) -c $< -o $@

$(OBJDIR)/%.asm.obj: %.nasm
	@mkdir -p $(dir $@)
	nasm -f win64 -I./ -MD $@.d -o $@ $<

-include $(shell find $(OBJDIR) -name '*.d' 2>/dev/null)
