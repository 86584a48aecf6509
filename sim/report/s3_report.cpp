// The S3 CPU data area decoded from its stored bytes.
#include "sim/report/s3_report.h"
#include "sim/machine/hex_text.h"

#include <cstring>
#include <sstream>

#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"

namespace sim {
namespace {

using nlohmann::json;

// Packed fields are read by value: a reference to one may be misaligned.
template <typename T> T Value(T field) {
  return field;
}

// Base and Limit go through Value, so the JSON constructor gets aligned copies and binds no
// reference to a packed field.
json DescriptorJson(const DescriptorRegister& descriptor) {
  return {{"limit", Value(descriptor.Limit)}, {"base", Value(descriptor.Base)}};
}

} // namespace

// Takes the structure by reference and copies one field at a time, so it serves the live S3 area
// and a copy made from SMRAM alike. The addresses are reported as numbers and not followed.
json S3StructureJson(const S3CpuStructure& s) {
  return {{"threading_setting", Value(s.ThreadingSetting)},
          {"startup_vector", Value(s.StartupVector)},
          {"gdtr_address", Value(s.GdtrAddress)},
          {"idtr_address", Value(s.IdtrAddress)},
          {"table_directory_address", Value(s.TableDirectoryAddress)},
          {"stack_area_address", Value(s.StackAreaAddress)},
          {"microcode_list_address", Value(s.MicrocodeListAddress)},
          {"number_of_cpus", Value(s.NumberOfCpus)}};
}

// The MTRR table as the resume path reads it: entries up to the one whose MSR number is 0, never
// past the table's room.
json MtrrTableEntriesJson(const uint8_t* table) {
  json list = json::array();
  for (size_t entry = 0; entry < S3MtrrTableEntryCount; ++entry) {
    const uint8_t* bytes = table + entry * S3TableEntrySize;
    uint16_t msr;
    uint64_t value;
    // An entry has its MSR number in the first two bytes and its value from byte 8 on. memcpy
    // reads both from a byte pointer of any alignment; the bytes between are not reported.
    std::memcpy(&msr, bytes, sizeof msr);
    std::memcpy(&value, bytes + 8, sizeof value);
    // The value of the ending entry is dropped, and a zero in the first entry gives an empty list.
    if (msr == 0) {
      break;
    }
    list.push_back({{"msr", msr}, {"value", value}});
  }
  return list;
}

namespace {

json AreaJson(const S3CpuDataArea& area) {
  json microcode = json::array();
  // The list ends at its first zero address or, when full, after MicrocodeListEntryCount entries;
  // the order of the addresses is kept.
  for (size_t k = 0; k < MicrocodeListEntryCount; ++k) {
    const uint64_t address = area.MicrocodeList[k];
    if (address == 0) {
      break;
    }
    microcode.push_back(address);
  }
  const S3TableDirectory directory = area.MpData.TableDirectory;
  return {{"structure", S3StructureJson(area.Structure)},
          {"gdt_descriptor", DescriptorJson(area.ApGdtDescriptor)},
          {"idt_descriptor", DescriptorJson(area.ApIdtDescriptor)},
          {"microcode_list", microcode},
          {"table_directory",
           {{"msr_table", Value(directory.S3MsrTableAddress)},
            {"mtrr_table", Value(directory.S3MtrrTableAddress)},
            {"virtual_wire_mode", Value(directory.VirtualWireMode)}}},
          {"mtrr_table_entries", MtrrTableEntriesJson(area.MpData.S3MtrrTable)},
          {"mp_number_of_cpus", uint64_t(area.MpData.NumberOfCpus)},
          {"msr_table_count", uint32_t(area.MpData.S3MsrTableCount)}};
}

} // namespace

// The keys that describe the variable or the area appear when there is one to describe.
// RenderS3Text tests variable_present and structure before it reads them.
json S3Json(Session& session) {
  json s3 = {{"address", reinterpret_cast<uint64_t>(S3CpuData)}, {"variable", 0}};
  auto variable =
      session.firmware().variables.find(VariableKey(AcpiGlobalVariableGuid, "AcpiGlobalVariable"));
  s3["variable_present"] = variable != session.firmware().variables.end();
  if (variable != session.firmware().variables.end()) {
    uint64_t value = 0;
    // Copies at most 8 bytes and leaves the rest of value at 0. On a little-endian machine a
    // variable of four bytes 0x00 0x10 0x00 0x00 gives 0x1000; one longer than 8 bytes shows its
    // first 8, with its full size in variable_size.
    std::memcpy(&value, variable->second.data.data(),
                std::min<size_t>(sizeof value, variable->second.data.size()));
    s3["variable"] = value;
    s3["variable_attributes"] = variable->second.attributes;
    s3["variable_size"] = variable->second.data.size();
  }
  if (S3CpuData != nullptr) {
    // Adds the decoded keys beside those above. The area is reached through the driver's own
    // pointer, not through the address in the variable, so a reader can compare the two in the
    // report.
    s3.update(AreaJson(*S3CpuData));
  }
  return s3;
}

std::string RenderS3Text(const json& report) {
  // A report without the section adds no text.
  if (!report.contains("s3")) {
    return "";
  }
  const json& s3 = report["s3"];
  std::ostringstream out;
  out << "\nS3 CPU data area: ";
  if (s3["address"].get<uint64_t>() == 0) {
    out << "not allocated\n";
  } else {
    out << "at " << HexText(s3["address"]) << "\n";
  }
  if (s3["variable_present"].get<bool>()) {
    out << "  AcpiGlobalVariable = " << HexText(s3["variable"]) << " (attributes "
        << s3["variable_attributes"].get<uint32_t>() << ", " << s3["variable_size"].get<size_t>()
        << " bytes)\n";
  } else {
    out << "  AcpiGlobalVariable not written\n";
  }
  // Without an area S3Json added no structure, so the text ends here; the lines below read keys
  // that come with it.
  if (!s3.contains("structure")) {
    return out.str();
  }
  const json& st = s3["structure"];
  out << "  start-up vector " << HexText(st["startup_vector"]) << ", stack area "
      << HexText(st["stack_area_address"]) << ", processors "
      << st["number_of_cpus"].get<uint32_t>() << ", threading setting "
      << st["threading_setting"].get<uint32_t>() << "\n";
  out << "  GDT for the APs " << HexText(s3["gdt_descriptor"]["base"]) << " limit "
      << HexText(s3["gdt_descriptor"]["limit"]) << ", IDT " << HexText(s3["idt_descriptor"]["base"])
      << " limit " << HexText(s3["idt_descriptor"]["limit"]) << "\n";
  out << "  table directory at " << HexText(st["table_directory_address"]) << ": MSR table "
      << HexText(s3["table_directory"]["msr_table"]) << " ("
      << s3["msr_table_count"].get<uint32_t>() << " entries), MTRR table "
      << HexText(s3["table_directory"]["mtrr_table"]) << ", virtual wire mode "
      << s3["table_directory"]["virtual_wire_mode"].get<uint32_t>() << "\n";
  out << "  MTRR table (" << s3["mtrr_table_entries"].size() << " entries):";
  for (const json& entry : s3["mtrr_table_entries"]) {
    out << " " << HexText(entry["msr"]) << "=" << HexText(entry["value"]);
  }
  out << "\n";
  out << "  microcode list copy:";
  // An empty list is said in words, so that it does not look like a line cut short.
  if (s3["microcode_list"].empty()) {
    out << " empty";
  }
  for (const json& address : s3["microcode_list"]) {
    out << " " << HexText(address);
  }
  out << "\n";
  return out.str();
}

} // namespace sim
