// The processor's checks of a segment load in 64-bit mode at privilege level 0, in the order the
// processor manuals give them for MOV, IRETQ, the far return and interrupt delivery.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/segment_loads.h"
#include "sim/machine/hex_text.h"

#include "sim/machine/segment_descriptor.h"

namespace sim {
namespace {

constexpr uint8_t kStackFault = 12;
constexpr uint16_t kTableIndicator = 1u << 2;
constexpr uint16_t kRequestedPrivilege = 3;
constexpr uint64_t kDescriptorWritableOrReadable = 1ull << 41;
constexpr uint64_t kDescriptorConforming = 1ull << 42;

// The DPL, bits 45 and 46: an access byte (bits 40 to 47) of 0xFA gives 3, one of 0x9A gives 0.
unsigned Privilege(uint64_t descriptor) {
  return unsigned(descriptor >> 45) & 3;
}

// The error code is the selector without its RPL bits, so a fault on 0x2B reports 0x28. The text
// in `what` continues a sentence that ExecuteSegmentLoad starts with "the selector".
SegmentFault Fault(uint8_t vector, uint16_t selector, const std::string& what) {
  return SegmentFault{false, vector, uint16_t(selector & ~kRequestedPrivilege), what};
}

// Marks a load after which the driver's code could not go on, as opposed to one the processor
// faults on. Vector and error code are unused zeros, since ExecuteSegmentLoad reports a hazard for
// it and raises nothing.
SegmentFault CannotContinue(const std::string& what) {
  return SegmentFault{true, 0, 0, what};
}

bool IsCodeOrData(uint64_t d) {
  return (d & kDescriptorCodeOrData) != 0;
}
bool IsCode(uint64_t d) {
  return IsCodeOrData(d) && (d & kDescriptorCode) != 0;
}
// Bit 41 means writable for data but readable for code, so code has to be ruled out before the bit
// is read.
bool IsWritableData(uint64_t d) {
  return IsCodeOrData(d) && (d & kDescriptorCode) == 0 && (d & kDescriptorWritableOrReadable) != 0;
}

// Type and privilege are checked before presence, so a descriptor that fails on both raises
// general protection and not segment-not-present.
std::optional<SegmentFault> DataLoadFault(uint64_t d, uint16_t selector) {
  if (!IsCodeOrData(d)) {
    return Fault(kGeneralProtection, selector, "names a system descriptor");
  }
  if (IsCode(d) && (d & kDescriptorWritableOrReadable) == 0) {
    return Fault(kGeneralProtection, selector, "names execute-only code");
  }
  // The current level is 0, so only the RPL can exceed the DPL: selector 0x2B (RPL 3) faults on
  // data of DPL 0 and passes with DPL 3. Conforming code is exempt from the comparison.
  const bool conforming_code = IsCode(d) && (d & kDescriptorConforming) != 0;
  if (!conforming_code && Privilege(d) < (selector & kRequestedPrivilege)) {
    return Fault(kGeneralProtection, selector, "names a descriptor of DPL below the RPL");
  }
  if ((d & kDescriptorPresent) == 0) {
    return Fault(kSegmentNotPresent, selector, "names a descriptor that is not present");
  }
  return std::nullopt;
}

// Stricter than a data load: RPL and DPL must both be 0, and an absent segment raises the stack
// fault, vector 12, where other loads raise segment-not-present.
std::optional<SegmentFault> StackLoadFault(uint64_t d, uint16_t selector) {
  if ((selector & kRequestedPrivilege) != 0) {
    return Fault(kGeneralProtection, selector, "has an RPL other than the privilege level 0");
  }
  if (!IsWritableData(d)) {
    return Fault(kGeneralProtection, selector, "is not a writable data segment");
  }
  if (Privilege(d) != 0) {
    return Fault(kGeneralProtection, selector,
                 "names a descriptor of DPL " + std::to_string(Privilege(d)) + ", not 0");
  }
  if ((d & kDescriptorPresent) == 0) {
    return Fault(kStackFault, selector, "names a descriptor that is not present");
  }
  return std::nullopt;
}

// The checks a far return or IRETQ and an interrupt gate share: a present code segment that
// privilege level 0 may enter, and the L and D bits of long mode.
std::optional<SegmentFault> CodeFault(uint64_t d, uint16_t selector, SegmentLoad load) {
  if (!IsCode(d)) {
    return Fault(kGeneralProtection, selector, "is not a code segment");
  }
  const unsigned rpl = selector & kRequestedPrivilege;
  // Decided before DPL and presence are looked at, so a return through 0x33 ends here whatever
  // else its code descriptor holds. The RPL of a gate's selector is not checked.
  if (load == SegmentLoad::kCodeReturn && rpl != 0) {
    return CannotContinue("returns to privilege level " + std::to_string(rpl) +
                          ", where the driver cannot run");
  }
  const bool conforming = (d & kDescriptorConforming) != 0;
  // Conforming code may have a DPL up to the current level, other code must match it exactly; at
  // level 0 both rules come down to DPL 0.
  if (conforming ? Privilege(d) > 0 : Privilege(d) != 0) {
    return Fault(kGeneralProtection, selector,
                 "names code of DPL " + std::to_string(Privilege(d)) + ", not 0");
  }
  if ((d & kDescriptorPresent) == 0) {
    return Fault(kSegmentNotPresent, selector, "names a descriptor that is not present");
  }
  const bool long_bit = (d & kDescriptorLong) != 0, default32 = (d & kDescriptorDefault32) != 0;
  if (long_bit && default32) {
    return Fault(kGeneralProtection, selector, "names code with both L and D set");
  }
  // Delivery through a 64-bit gate faults on such code, whereas a return to it is valid for the
  // processor and merely leaves 64-bit mode, hence a hazard there.
  if (!long_bit) {
    if (load == SegmentLoad::kGateCode) {
      return Fault(kGeneralProtection, selector, "is not a 64-bit code segment");
    }
    return CannotContinue("is 16- or 32-bit code: the driver's 64-bit code would run in "
                          "compatibility mode");
  }
  return std::nullopt;
}

// Selectors 0 to 3 are null. 4 is not, because its table indicator bit is set.
bool IsNull(uint16_t selector) {
  return (selector & ~kRequestedPrivilege) == 0;
}

// The checks on the descriptor the selector names (`found`, nullopt past the GDT's limit).
std::optional<SegmentFault> LoadFault(std::optional<uint64_t> found, uint64_t limit,
                                      SegmentLoad load, uint16_t selector) {
  // Comes before any use of `found`, so whatever the GDT holds in entry 0 has no effect on a null
  // selector.
  if (IsNull(selector)) {
    switch (load) {
    case SegmentLoad::kData:
      return std::nullopt; // a null data selector loads, and faults only when used
    case SegmentLoad::kStack:
      // 64-bit mode lets privilege levels 0 to 2 run on a null SS whose RPL is the level.
      if ((selector & kRequestedPrivilege) == 0) {
        return std::nullopt;
      }
      return Fault(kGeneralProtection, 0, "is null with an RPL other than 0");
    case SegmentLoad::kCodeReturn:
    case SegmentLoad::kGateCode:
      return Fault(kGeneralProtection, 0, "is null");
    }
  }
  // Must precede the use of `found`: both lookups ignore the table indicator, so 0x0C would
  // otherwise be judged by the GDT descriptor at offset 8.
  if ((selector & kTableIndicator) != 0) {
    return Fault(kGeneralProtection, selector, "selects the LDT, and none is loaded");
  }
  if (!found) {
    return Fault(kGeneralProtection, selector, "lies past the GDT's limit " + HexText(limit));
  }
  switch (load) {
  case SegmentLoad::kData:
    return DataLoadFault(*found, selector);
  case SegmentLoad::kStack:
    return StackLoadFault(*found, selector);
  case SegmentLoad::kCodeReturn:
  case SegmentLoad::kGateCode:
    break;
  }
  return CodeFault(*found, selector, load);
}

} // namespace

std::optional<SegmentFault> SegmentLoadFault(const DescriptorRegister& gdtr, SegmentLoad load,
                                             uint16_t selector) {
  const DescriptorRegister gdt = gdtr; // packed: read by value
  return LoadFault(GdtDescriptor(gdt, selector), gdt.Limit, load, selector);
}

std::optional<SegmentFault> SegmentLoadFault(const std::vector<uint64_t>& gdt, SegmentLoad load,
                                             uint16_t selector) {
  // Shifting drops the RPL and the table indicator: 0x2B gives index 5, which needs a table of at
  // least six entries, whose limit is 6 * 8 - 1 = 47.
  const size_t index = selector >> 3;
  std::optional<uint64_t> found;
  if (index < gdt.size()) {
    found = gdt[index];
  }
  return LoadFault(found, gdt.size() * 8 - 1, load, selector);
}

// True when the load passed, and only then is `target` written; after a fault or a hazard it keeps
// its old selector and the result is false.
bool ExecuteSegmentLoad(Processor& cpu, SegmentLoad load, const char* instruction, uint16_t& target,
                        uint16_t selector) {
  std::optional<SegmentFault> fault = SegmentLoadFault(cpu.gdtr, load, selector);
  if (!fault) {
    target = selector;
    return true;
  }
  const std::string what =
      std::string(instruction) + " " + HexText(selector) + ": the selector " + fault->what;
  // The processor itself would not fault here, so no vector is raised; the hazard is recorded if a
  // machine is active, and the load is refused either way.
  if (fault->cannot_continue) {
    if (Machine* machine = Machine::Active()) {
      machine->ReportHazard("processor " + std::to_string(cpu.index()) + ": " + what);
    }
    return false;
  }
  cpu.RaiseFault(fault->vector, what, fault->error_code);
  return false;
}

} // namespace sim
