// 4-level paging as the processor manuals describe the walk and its page-fault conditions.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/page_walk.h"
#include "sim/machine/hex_text.h"

#include <cstring>

#include "sim/machine/address_width.h"
#include "sim/machine/control_registers.h"

namespace sim {
namespace {

struct Level {
  const char* name;
  unsigned shift;      // the linear-address bits that index this level start here
  bool may_map;        // PS may end the walk here
  // Bit 12 is left out of both masks because a large-page entry uses it as its PAT bit: a PDE's
  // mask 0x1FE000 is bits 20-13, a PDPTE's 0x3FFFE000 bits 29-13.
  uint64_t large_rsvd; // bits reserved in a large-page entry, below the address width
};
const Level kLevels[] = {{"PML4E", 39, false, 0},
                         {"PDPTE", 30, true, 0x3FFFE000},
                         {"PDE", 21, true, 0x1FE000},
                         {"PTE", 12, false, 0}};

// Bits 51 down to the processor's width are reserved in every entry's address field.
uint64_t AddressReservedBits(const Processor& cpu) {
  const unsigned width = ReportedAddressWidth(cpu);
  // With a width of 36 this gives 0xFFFF000000000, bits 51-36.
  return ((1ull << 52) - 1) & ~((1ull << width) - 1);
}

// Names the first reserved-bit violation in a present entry, or returns an empty string when there
// is none.
std::string ReservedBit(const Processor& cpu, const Level& level, uint64_t entry, bool large) {
  const bool nxe = (cpu.Msr(kEferMsr).value_or(0) & kEferNoExecuteEnable) != 0;
  if (!nxe && (entry & kExecuteDisable) != 0) {
    return "reserved bit 63 (execute-disable) set while EFER.NXE is clear";
  }
  if ((entry & AddressReservedBits(cpu)) != 0) {
    return "address bits at or beyond the processor's width";
  }
  // Bit 7 of a PTE is its PAT bit, so the level with shift 12 is exempt and only a PML4E can fail
  // here.
  if (!level.may_map && level.shift != 12 && (entry & kEntryLargePage) != 0) {
    return "reserved bit 7 (page size) set";
  }
  if (large && (entry & level.large_rsvd) != 0) {
    return "reserved bits of a large page set";
  }
  return "";
}

} // namespace

PageTranslation TranslateLinear(const Processor& cpu, uint64_t linear, PageAccess access) {
  PageTranslation result;
  uint64_t table = cpu.cr3 & kEntryAddressMask;
  if (!Machine::IsMemory(table, kPageTableSize)) {
    // The fault is empty here too, so a caller must check modelled before taking an empty fault
    // for success.
    return result;
  }
  result.modelled = true;
  const std::string what = std::string(access == PageAccess::kFetch   ? "the fetch at "
                                       : access == PageAccess::kWrite ? "the write at "
                                                                      : "the read at ") +
                           HexText(linear) + ": ";
  // Rights combine over the levels: one entry without the writable bit, or with execute-disable
  // set, restricts the whole page.
  bool writable = true, executable = true;
  for (const Level& level : kLevels) {
    // Nine bits pick one of 512 eight-byte entries. Linear 0x40201000 has index 0 in the PML4 and
    // index 1, byte offset 8, in each table below it.
    const uint64_t address = table + ((linear >> level.shift) & 0x1FF) * 8;
    if (!Machine::IsMemory(address, 8)) {
      result.fault = what + "the " + level.name + " at " + HexText(address) + " is not memory";
      return result;
    }
    uint64_t entry;
    std::memcpy(&entry, reinterpret_cast<const void*>(address), sizeof entry);
    const std::string at =
        std::string(level.name) + " " + HexText(entry) + " at " + HexText(address);
    // This comes before the reserved-bit check because the processor ignores the other bits of an
    // entry that is not present.
    if ((entry & kEntryPresent) == 0) {
      result.fault = what + "not present in the " + at;
      return result;
    }
    const bool large = level.may_map && (entry & kEntryLargePage) != 0;
    const std::string reserved = ReservedBit(cpu, level, entry, large);
    if (!reserved.empty()) {
      result.fault = what + reserved + " in the " + at;
      return result;
    }
    writable = writable && (entry & kEntryWritable) != 0;
    executable = executable && (entry & kExecuteDisable) == 0;
    const uint64_t frame = entry & kEntryAddressMask;
    if (large || level.shift == 12) {
      const uint64_t offset_mask = (1ull << level.shift) - 1;
      // For a 2 MiB page at 0x80000000, linear 0x40212345 keeps offset 0x12345 and gives
      // 0x80012345. Clearing the frame's low bits also keeps a large entry's PAT bit out of the
      // address.
      result.physical = (frame & ~offset_mask) | (linear & offset_mask);
      break;
    }
    table = frame;
  }
  // Rights are judged only after the whole walk, so a missing or malformed entry at a lower level
  // is reported first. The physical address is already filled in when one of these faults is set.
  if (access == PageAccess::kFetch && !executable) {
    result.fault = what + "the page is execute-disabled";
  } else if (access == PageAccess::kWrite && !writable && (cpu.cr0 & kCr0WriteProtect) != 0) {
    result.fault = what + "the page is read-only and CR0.WP is set";
  }
  return result;
}

} // namespace sim
