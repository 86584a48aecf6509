// Where the local APIC and the I/O APIC sit in the physical address space after power-on: the
// machine maps its device models there and the firmware's memory-space map describes the pages.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint64_t kLocalApicBase = 0xFEE00000;
constexpr uint64_t kIoApicBase = 0xFEC00000;

} // namespace sim
