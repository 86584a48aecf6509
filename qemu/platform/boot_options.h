// Words of the multiboot command line (QEMU's -append, qemu/boot.sh's QEMU_APPEND) that choose
// what a boot checks, e.g. "switch_bsp".
#pragma once

#include "qemu/platform/multiboot.h"

// Keeps the command line the boot loader passed, if any (at most 255 characters of it).
void ReadBootOptions(const MultibootInfo& Info);
// Whether the command line holds this word.
bool BootOption(const char* Word);
