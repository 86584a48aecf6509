// Decoding the driver's microcode patch list and identification records for the report.
#include "sim/report/processor_report.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "driver/core/status_codes.h"
#include "driver/mp/mp_system_data.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"
#include "driver/processor/processor_identification.h"
#include "sim/report/mp_report.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// Turns the driver's binary records into JSON and draws the text from that JSON alone. The patch
// list and the processor records are read from the driver's globals, while the microcode errors
// come from the status codes the firmware recorded, whose extended data PayloadSize bounds before
// PayloadWord reads it. ProcessorsJson takes the records of the multiprocessor start-up when there
// are some, and otherwise runs the driver's identification code on the BSP. RenderProcessorsText
// tells the cases apart by which keys an entry has, so a key left out carries meaning.
std::string BrandText(const ProcessorIdentification& record) {
  std::string text;
  for (size_t i = 0; i <= BrandStringLength; i++) {
    CHAR16 c;
    // Copying the bytes out makes the read independent of how the member is aligned inside the
    // record.
    std::memcpy(&c,
                reinterpret_cast<const uint8_t*>(&record) +
                    offsetof(ProcessorIdentification, BrandString) + i * sizeof c,
                sizeof c);
    if (c == 0) {
      break;
    }
    // A character outside ASCII becomes a question mark: a lone byte of 0x80 or more would not be
    // valid UTF-8, and the JSON library throws when it dumps such a string.
    text.push_back(c < 0x80 ? char(c) : '?');
  }
  return text;
}

json IdentificationJson(const ProcessorIdentification& record, const Processor& cpu) {
  return {{"processor", cpu.index()},
          {"started", true},
          {"apic_id", record.ApicId},
          {"signature", record.Signature[0]},
          {"microcode_revision", record.MicrocodeRevision},
          {"microcode_revision_at_power_on", cpu.profile().microcode_revision},
          {"core_frequency_mhz", record.CoreFrequency},
          {"bus_frequency_mhz", record.BusFrequency},
          {"brand_valid", record.BrandValid != 0},
          {"brand", BrandText(record)},
          {"version_token", record.VersionToken},
          {"manufacturer_token", record.ManufacturerToken},
          {"family", record.Family},
          {"voltage_mv", record.Voltage},
          {"apic_base", record.ApicBase},
          {"apic_version", record.ApicVersion},
          {"status", record.Status},
          {"package", record.Package},
          {"core", record.Core},
          {"thread", record.Thread},
          {"control_registers", {{"cr0", cpu.cr0}, {"cr3", cpu.cr3}, {"cr4", cpu.cr4}}}};
}

// A counted AP that never described itself: the driver's block names its APIC ID, and only the
// status word, which the BSP computes for every processor, is the driver's; the identification
// fields stay null rather than read as the zeros of a record nobody filled.
json NeverStartedJson(const ProcessorIdentification& record, const Processor& cpu) {
  json entry = IdentificationJson(record, cpu);
  for (auto& [name, value] : entry.items()) {
    if (name != "processor" && name != "status" && name != "control_registers" &&
        name != "microcode_revision_at_power_on") {
      value = nullptr;
    }
  }
  entry["apic_id"] = cpu.apic_id();
  entry["started"] = false;
  return entry;
}

// The simulated processor a record describes, found by its APIC ID; the BSP when none has it.
const Processor& ProcessorWithApicId(Session& session, uint32_t apic_id) {
  Machine& machine = session.machine();
  for (size_t k = 0; k < machine.processor_count(); ++k) {
    if (machine.processor(k).apic_id() == apic_id) {
      return machine.processor(k);
    }
  }
  return machine.processor(0);
}

// The Size member of a status code's extended data, 0 without data.
uint32_t PayloadSize(const RecordedStatusCode& code) {
  // Without this test the subtraction below would wrap for data shorter than the header.
  if (code.data.size() < StatusCodeDataHeaderSize) {
    return 0;
  }
  // Low byte first: bytes 0x0C and 0x00 give 12. The result is then cut to the bytes really
  // recorded, so a caller can rely on it as a bound.
  uint32_t size = code.data[2] | (code.data[3] << 8);
  return std::min<uint32_t>(size, uint32_t(code.data.size() - StatusCodeDataHeaderSize));
}

// Reads the 32-bit word at index in the payload and checks no bound. The caller must know from
// PayloadSize that (index + 1) * 4 bytes are there: word 2 needs 12.
uint32_t PayloadWord(const RecordedStatusCode& code, size_t index) {
  uint32_t value;
  std::memcpy(&value, code.data.data() + StatusCodeDataHeaderSize + index * sizeof value,
              sizeof value);
  return value;
}

std::string MicrocodeDropCauseName(uint32_t cause) {
  switch (cause) {
  case MicrocodeDropNoPatch:
    return "the platform offered no patch (address 0)";
  case MicrocodeDropBadSizes:
    return "its header's sizes describe no patch";
  case MicrocodeDropTooLarge:
    // Shifting by 20 turns bytes into MiB: 4194304 would print as 4.
    return "larger than the " + std::to_string(MicrocodeMaximumPatchSize >> 20) +
           " MiB a patch may have";
  case MicrocodeDropTooMany:
    return "more than " + std::to_string(MicrocodeMaximumPatches) + " patches offered";
  default:
    return "cause " + std::to_string(cause);
  }
}

std::string ControlRegistersText(const json& cpu) {
  const json& registers = cpu["control_registers"];
  return "CR0 " + Hex(registers["cr0"]) + "  CR3 " + Hex(registers["cr3"]) + "  CR4 " +
         Hex(registers["cr4"]);
}

} // namespace

json MicrocodePatchesJson() {
  json list = json::array();
  // A zero address ends the list, and a full list ends at MicrocodeMaximumPatches without one. The
  // null test comes first, so a null list gives an empty array.
  for (size_t slot = 0; MicrocodePatchList != nullptr && slot < MicrocodeMaximumPatches &&
                        MicrocodePatchList[slot] != 0;
       slot++) {
    MicrocodeHeader header;
    std::memcpy(&header, reinterpret_cast<const void*>(MicrocodePatchList[slot]), sizeof header);
    UINT32 size = 0;
    MicrocodePatchSize(&header, &size);
    list.push_back({{"address", MicrocodePatchList[slot]},
                    {"signature", header.ProcessorSignature},
                    {"revision", header.UpdateRevision},
                    {"platform_flags", header.ProcessorFlags},
                    {"size", size}});
  }
  return list;
}

json MicrocodeStatusCodesJson(const Firmware& firmware) {
  json list = json::array();
  for (const RecordedStatusCode& code : firmware.status_codes) {
    if (code.value != CpuMicrocodeUpdateError && code.value != CpuNoMicrocodeUpdate) {
      continue;
    }
    json entry = {{"value", code.value},
                  {"value_name", StatusCodeValueName(code.type, code.value)},
                  {"instance", code.instance}};
    uint32_t size = PayloadSize(code);
    if (size >= MicrocodeRevisionDataSize) {
      entry["revision"] = PayloadWord(code, 0);
    }
    if (code.value == CpuMicrocodeUpdateError && size == MicrocodeRevisionDataSize) {
      entry["value_name"] = "microcode update left the revision unchanged";
    }
    if (code.value == CpuMicrocodeUpdateError && size == MicrocodeChecksumFailedDataSize) {
      entry["value_name"] = "a newer microcode patch failed its checksum; nothing loaded";
      entry.erase("revision");
      entry["running_revision"] = PayloadWord(code, 0);
      entry["cause"] = PayloadWord(code, 1);
    }
    if (code.value == CpuMicrocodeUpdateError && size == MicrocodeDroppedPatchDataSize) {
      entry["value_name"] = "microcode patch not collected";
      entry["offer"] = PayloadWord(code, 1);
      entry["cause"] = PayloadWord(code, 2);
      entry["cause_name"] = MicrocodeDropCauseName(PayloadWord(code, 2));
    }
    list.push_back(entry);
  }
  return list;
}

json ProcessorsJson(Session& session) {
  json list = json::array();
  // After the multiprocessor start-up every processor has described itself in its own block.
  const MpSystemDataRecord* mp = MpRecord();
  if (mp != nullptr && mp->NumberOfCpus != 0) {
    const uint64_t number_of_cpus = mp->NumberOfCpus; // packed: read by value
    const uint64_t count = std::min<uint64_t>(number_of_cpus, MaximumCpus);
    for (uint64_t number = 0; number < count; ++number) {
      const CpuDataBlock& block = mp->CpuData[number];
      ProcessorIdentification record;
      std::memcpy(&record, block.ProcessorIdentification, sizeof record);
      json entry = DescribedItself(block)
                       ? IdentificationJson(record, ProcessorWithApicId(session, record.ApicId))
                       : NeverStartedJson(record, ProcessorWithApicId(session, block.ApicId));
      entry["number"] = number;
      list.push_back(entry);
    }
    return list;
  }
  // A BSP that stopped (in the exception handler) runs no more driver code.
  if (PlatformCpuProtocol == nullptr || session.machine().bsp_processor().stopped.load()) {
    return list;
  }
  ProcessorIdentification record;
  session.machine().RunAs(0, [&] { FillProcessorIdentification(0, &record); });
  list.push_back(IdentificationJson(record, session.machine().bsp_processor()));
  return list;
}

std::string RenderProcessorsText(const json& report) {
  std::ostringstream out;
  out << "\nMicrocode patches collected (" << report["microcode_patches"].size() << "):\n";
  for (const json& patch : report["microcode_patches"]) {
    out << "  signature " << Hex(patch["signature"]) << "  revision " << Hex(patch["revision"])
        << "  platforms " << Hex(patch["platform_flags"]) << "  " << patch["size"] << " bytes at "
        << Hex(patch["address"]) << "\n";
  }
  for (const json& code : report["microcode_status_codes"]) {
    if (code.contains("offer")) {
      out << "  patch offered " << code["offer"];
      if (code["cause"] != MicrocodeDropNoPatch) {
        out << " (revision " << Hex(code["revision"]) << ")";
      }
      out << " not collected: " << code["cause_name"].get<std::string>() << "\n";
      continue;
    }
    out << "  cpu " << code["instance"] << ": " << code["value_name"].get<std::string>();
    if (code.contains("revision")) {
      out << " (patch revision " << Hex(code["revision"]) << ")";
    }
    if (code.contains("running_revision")) {
      out << " (running revision " << Hex(code["running_revision"]) << ")";
    }
    out << "\n";
  }
  out << "\nProcessors described (" << report["processors"].size() << "):\n";
  for (const json& cpu : report["processors"]) {
    out << "  "
        << (cpu.contains("number") ? "number " + std::to_string(cpu["number"].get<int>()) + ", "
                                   : "")
        << "cpu " << cpu["processor"] << "  APIC ID " << cpu["apic_id"];
    if (!cpu.value("started", true)) {
      out << "  never started: it described nothing  status " << Hex(cpu["status"]) << "\n"
          << "    " << ControlRegistersText(cpu) << "\n";
      continue;
    }
    out << "  package " << cpu["package"] << " core " << cpu["core"] << " thread " << cpu["thread"]
        << "  signature " << Hex(cpu["signature"]) << "  family " << Hex(cpu["family"])
        << "  status " << Hex(cpu["status"]) << "\n"
        << "    " << ControlRegistersText(cpu) << "\n"
        << "    microcode revision " << Hex(cpu["microcode_revision_at_power_on"]) << " -> "
        << Hex(cpu["microcode_revision"]) << "  core " << cpu["core_frequency_mhz"] << " MHz, bus "
        << cpu["bus_frequency_mhz"] << " MHz  voltage " << cpu["voltage_mv"] << " mV\n"
        << "    brand \"" << cpu["brand"].get<std::string>() << "\""
        << (cpu["brand_valid"].get<bool>() ? "" : " (none)") << "\n";
  }
  return out.str();
}

} // namespace sim
