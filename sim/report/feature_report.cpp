// Decoding the feature registers and the S3 MSR table for the report.
#include "sim/report/feature_report.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "driver/core/status_codes.h"
#include "driver/features/features.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// Captures feature registers and the S3 MSR table as JSON, then turns that JSON into text.
// AddFeatureRegisters extends processor entries that already exist, matching each to the machine
// by its "processor" index, while the table functions read the driver's record directly.
// RenderFeatureText works from the finished report alone, so the sections "processors" and "s3",
// with its keys "msr_table" and "msr_table_lost", must be filled in before it runs.
constexpr uint32_t kFeatureRegisterMsrs[] = {0x3A, 0x1A0, 0x1B, 0xE2};

json RegistersOf(const Processor& cpu) {
  json msrs = json::object();
  for (uint32_t index : kFeatureRegisterMsrs) {
    std::optional<uint64_t> value = cpu.Msr(index);
    // A register the processor lacks stays in the object as null, so ValueText can print "absent"
    // and a reader can tell it from a register that holds 0.
    msrs[Hex(index)] = value ? json(*value) : json(nullptr);
  }
  return {{"msrs", msrs}, {"cr4", cpu.cr4}};
}

std::string ValueText(const json& value) {
  return value.is_null() ? std::string("absent") : Hex(value.get<uint64_t>());
}

} // namespace

void AddFeatureRegisters(json& processors, Session& session) {
  Machine& machine = session.machine();
  for (json& entry : processors) {
    const size_t k = entry["processor"].get<size_t>();
    // An entry whose index the machine does not have is left without the key, and
    // RenderFeatureText skips it.
    if (k < machine.processor_count()) {
      entry["feature_registers"] = RegistersOf(machine.processor(k));
    }
  }
}

json MsrTableEntriesJson(const uint8_t* table, uint32_t count) {
  json list = json::array();
  // The clamp bounds the read by the table's room: a count of 2000 still reads 1024 entries.
  for (uint32_t i = 0; i < std::min<uint32_t>(count, S3MsrTableEntryCount); ++i) {
    S3MsrTableEntry entry;
    // Copying the bytes out avoids any alignment demand on the table pointer.
    std::memcpy(&entry, table + i * sizeof entry, sizeof entry);
    list.push_back({{"apic_id", entry.ApicId}, {"msr", entry.Msr}, {"value", entry.Value}});
  }
  return list;
}

json S3MsrTableJson() {
  const MpSystemDataRecord* record = MpRecord();
  if (record == nullptr) {
    return json::array();
  }
  return MsrTableEntriesJson(record->S3MsrTable, record->S3MsrTableCount);
}

json MachineCheckStatusCodesJson(const Firmware& firmware) {
  json list = json::array();
  for (const RecordedStatusCode& code : firmware.status_codes) {
    if ((code.value != CpuCorrectedMachineCheck && code.value != CpuUncorrectedMachineCheck) ||
        code.data.size() < StatusCodeDataHeaderSize + MachineCheckDataSize) {
      continue;
    }
    const uint8_t* data = code.data.data() + StatusCodeDataHeaderSize;
    uint32_t bank;
    uint64_t fields[3];
    std::memcpy(&bank, data, sizeof bank);
    std::memcpy(fields, data + 4, sizeof fields);
    list.push_back({{"instance", code.instance},
                    {"value", code.value},
                    {"uncorrected", code.value == CpuUncorrectedMachineCheck},
                    {"bank", bank},
                    {"status", fields[0]},
                    {"address", fields[1]},
                    {"misc", fields[2]}});
  }
  return list;
}

uint32_t S3MsrTableLostJson() {
  return S3MsrTableLostEntries;
}

std::string RenderFeatureText(const json& report) {
  std::ostringstream out;
  if (!report["machine_check_status_codes"].empty()) {
    out << "\nMachine-check banks holding an error from before the boot";
    if (report["machine_check_banks_not_kept"].get<uint32_t>() != 0) {
      out << " (" << report["machine_check_banks_not_kept"] << " more not kept for want of room)";
    }
    out << ":\n";
    for (const json& code : report["machine_check_status_codes"]) {
      out << "  cpu " << code["instance"] << "  bank " << code["bank"] << "  "
          << (code["uncorrected"].get<bool>() ? "uncorrected" : "corrected") << "  status "
          << Hex(code["status"]) << "  address " << Hex(code["address"]) << "  misc "
          << Hex(code["misc"]) << "\n";
    }
  }
  out << "\nFeature registers:\n";
  for (const json& cpu : report["processors"]) {
    if (!cpu.contains("feature_registers")) {
      continue;
    }
    const json& registers = cpu["feature_registers"];
    out << "  cpu " << cpu["processor"];
    for (auto& [msr, value] : registers["msrs"].items()) {
      out << "  " << msr << "=" << ValueText(value);
    }
    out << "  cr4=" << Hex(registers["cr4"]) << "\n";
  }
  const json& s3 = report["s3"];
  out << "\nS3 MSR table (" << s3["msr_table"].size() << " entries";
  if (s3["msr_table_lost"].get<uint32_t>() != 0) {
    out << ", " << s3["msr_table_lost"] << " more lost for want of room";
  }
  out << "):\n";
  for (const json& entry : s3["msr_table"]) {
    out << "  APIC ID " << entry["apic_id"] << "  MSR " << Hex(entry["msr"]) << " = "
        << Hex(entry["value"]) << "\n";
  }
  return out.str();
}

} // namespace sim
