// Exception status codes decoded for the report, and the processors that stopped in the handler.
#include "sim/report/exception_report.h"

#include <cstring>
#include <sstream>

#include "driver/core/status_codes.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// Gathers two views of processor exceptions and prints them: the unrecovered-error status codes
// that were recorded, and the processors whose state says they stopped. The views come from
// different sources, the firmware's log and the machine, and are not matched with each other, so a
// processor may appear in one alone. A status code's vector comes from its value, while the
// registers come from its extended data and are read only once the layout of that data has been
// checked.
constexpr size_t kContextOffset = 24; // in the extended data, after header and padding

// The exception's vector as its status-code value names it; -1 for the value without one.
int VectorOfValue(uint32_t value) {
  // The upper 16 bits name the class and subclass, the lower 16 the operation. Vectors are counted
  // from EFI_SUBCLASS_SPECIFIC, so that constant plus 13 gives vector 13; a lower operation names
  // no vector.
  uint32_t operation = value & 0xFFFF;
  if ((value & 0xFFFF0000) != EFI_SOFTWARE_DXE_BS_DRIVER || operation < EFI_SUBCLASS_SPECIFIC) {
    return -1;
  }
  return static_cast<int>(operation - EFI_SUBCLASS_SPECIFIC);
}

bool HoldsContext(const std::vector<uint8_t>& data) {
  EFI_STATUS_CODE_DATA header;
  // The exact size is tested first, since the copy of the header below needs that many bytes to be
  // there.
  if (data.size() != kContextOffset + sizeof(EFI_SYSTEM_CONTEXT_X64)) {
    return false;
  }
  std::memcpy(&header, data.data(), sizeof header);
  // The header's Size leaves out the header itself but includes the padding up to kContextOffset,
  // hence the subtraction.
  return header.HeaderSize == sizeof(EFI_STATUS_CODE_DATA) &&
         header.Size == kContextOffset - sizeof header + sizeof(EFI_SYSTEM_CONTEXT_X64) &&
         std::memcmp(&header.Type, &EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID,
                     sizeof(EFI_GUID)) == 0;
}

// Reads 8 bytes at an offset within the context. There is no bounds check, so HoldsContext must
// have accepted the data first. The copy avoids reading through a pointer that may not be aligned.
uint64_t ContextField(const std::vector<uint8_t>& data, size_t offset) {
  uint64_t value;
  std::memcpy(&value, data.data() + kContextOffset + offset, sizeof value);
  return value;
}

} // namespace

std::string ExceptionVectorName(uint32_t vector) {
  static const char* const names[] = {
      "#DE divide error",
      "#DB debug",
      "NMI",
      "#BP breakpoint",
      "#OF overflow",
      "#BR bound range",
      "#UD invalid opcode",
      "#NM device not available",
      "#DF double fault",
      "coprocessor segment overrun",
      "#TS invalid TSS",
      "#NP segment not present",
      "#SS stack fault",
      "#GP general protection",
      "#PF page fault",
      "reserved",
      "#MF x87 floating-point",
      "#AC alignment check",
      "#MC machine check",
      "#XM SIMD floating-point",
  };
  // The table's index is the vector, so entries must keep their places, the reserved one included.
  // It covers 0 to 19: 14 gives "#PF page fault", 20 gives "vector 20".
  if (vector < sizeof names / sizeof names[0]) {
    return names[vector];
  }
  return "vector " + std::to_string(vector);
}

json ExceptionReportsJson(const Firmware& firmware) {
  json list = json::array();
  for (const RecordedStatusCode& code : firmware.status_codes) {
    if (code.type != CpuErrorUnrecovered) {
      continue;
    }
    int vector = VectorOfValue(code.value);
    json entry = {{"processor", code.processor},
                  {"value", code.value},
                  {"vector", vector >= 0 ? json(vector) : json(nullptr)},
                  {"vector_name",
                   vector >= 0 ? ExceptionVectorName(vector) : "not one of the 17 default vectors"},
                  {"data_size", code.data.size()}};
    // The three registers are added together or not at all, which is why RenderExceptionsText
    // tests for rip alone.
    if (HoldsContext(code.data)) {
      entry["rip"] = ContextField(code.data, offsetof(EFI_SYSTEM_CONTEXT_X64, Rip));
      entry["error_code"] =
          ContextField(code.data, offsetof(EFI_SYSTEM_CONTEXT_X64, ExceptionData));
      entry["cr2"] = ContextField(code.data, offsetof(EFI_SYSTEM_CONTEXT_X64, Cr2));
    }
    list.push_back(entry);
  }
  return list;
}

json StoppedProcessorsJson(Session& session) {
  json list = json::array();
  Machine& machine = session.machine();
  for (size_t k = 0; k < machine.processor_count(); ++k) {
    const Processor& cpu = machine.processor(k);
    if (!cpu.stopped.load()) {
      continue;
    }
    // A negative number means no vector was noted; the report then has null and the name "none".
    int vector = cpu.stopped_in_vector.load();
    list.push_back({{"processor", k},
                    {"apic_id", cpu.apic_id()},
                    {"vector", vector >= 0 ? json(vector) : json(nullptr)},
                    {"vector_name", vector >= 0 ? ExceptionVectorName(vector) : "none"},
                    // An AP's thread parks; the BSP's thread returns to the simulator, which runs
                    // no more driver code on it.
                    {"state", machine.OnMainThread(k) ? "stopped" : "parked"}});
  }
  return list;
}

std::string RenderExceptionsText(const json& report) {
  std::ostringstream out;
  // Each section is left out when its list is missing or empty, so a run without exceptions adds
  // no text at all.
  if (report.contains("exceptions") && !report["exceptions"].empty()) {
    out << "\nException reports (" << report["exceptions"].size() << "):\n";
    for (const json& e : report["exceptions"]) {
      out << "  cpu " << e["processor"] << "  " << e["vector_name"].get<std::string>() << "  value "
          << Hex(e["value"]);
      if (e.contains("rip")) {
        out << "  RIP " << Hex(e["rip"]) << "  error code " << Hex(e["error_code"]) << "  CR2 "
            << Hex(e["cr2"]);
      } else {
        out << "  no context (" << e["data_size"] << " bytes of data)";
      }
      out << "\n";
    }
  }
  if (report.contains("stopped_processors") && !report["stopped_processors"].empty()) {
    out << "\nProcessors stopped in the exception handler:\n";
    for (const json& p : report["stopped_processors"]) {
      out << "  cpu " << p["processor"] << " (APIC ID " << p["apic_id"] << ")  "
          << p["vector_name"].get<std::string>() << "  " << p["state"].get<std::string>() << "\n";
    }
  }
  return out.str();
}

} // namespace sim
