// Bits of the control registers and of EFER that the simulator's processor model interprets.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint64_t kCr0ProtectionEnable = 1ull << 0;
constexpr uint64_t kCr0MonitorCoprocessor = 1ull << 1;
constexpr uint64_t kCr0ExtensionType = 1ull << 4;
constexpr uint64_t kCr0NumericError = 1ull << 5;
constexpr uint64_t kCr0WriteProtect = 1ull << 16;
// Setting this while kCr0CacheDisable is clear raises a general-protection fault.
constexpr uint64_t kCr0NotWriteThrough = 1ull << 29;
constexpr uint64_t kCr0CacheDisable = 1ull << 30;
// With kEferLongModeEnable set, turning this on faults unless kCr4PhysicalAddressExtension is
// already set, so SwitchToLongMode sets it last.
constexpr uint64_t kCr0Paging = 1ull << 31;

constexpr uint64_t kCr4PhysicalAddressExtension = 1ull << 5;
constexpr uint64_t kCr4OsFxsr = 1ull << 9;
constexpr uint64_t kCr4OsXmmExceptions = 1ull << 10;

constexpr uint32_t kEferMsr = 0xC0000080;
constexpr uint64_t kEferLongModeEnable = 1ull << 8;
// The processor sets this itself when paging goes on under kEferLongModeEnable.
constexpr uint64_t kEferLongModeActive = 1ull << 10;
// While this is clear, bit 63 of a page-table entry is reserved.
constexpr uint64_t kEferNoExecuteEnable = 1ull << 11;

} // namespace sim
