// Where the local APIC and the I/O APIC sit in the physical address space after power-on: the
// machine maps its device models there and the firmware's memory-space map describes the pages.
// Beside them the APIC base MSR, which moves the local APIC and sets its mode.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint64_t kLocalApicBase = 0xFEE00000;
constexpr uint64_t kIoApicBase = 0xFEC00000;

constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicX2ApicMode = 1ull << 10;
constexpr uint64_t kApicGlobalEnable = 1ull << 11;

} // namespace sim
