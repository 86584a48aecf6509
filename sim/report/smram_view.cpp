// The SMRAM view. The T bytes are read once out of SMRAM (opened for the simulator as SMM would
// be) and every decode reads that copy through bounds-checked spans, so that a header naming
// regions past T shows as such and is never followed. A region is compared with the S3 area for
// what the area holds itself (descriptors, directory, microcode list) and with the memory it
// names for the rest (GDT and IDT copies, the MSR and MTRR tables, each patch); memory outside
// the simulated range is not read and says so.
#include "sim/report/smram_view.h"

#include <cstring>
#include <sstream>

#include "driver/processor/microcode.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/s3/smram_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/guid_string.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/smram_guard.h"
#include "sim/report/feature_report.h"
#include "sim/report/s3_report.h"

namespace sim {

namespace {

using nlohmann::json;

// Copies what the SMI handler placed in SMRAM, decodes the copy and judges it piece by piece.
// SmramViewJson drives the work: it takes the copy, decodes the header with HeaderJson, the tables
// with DecodedTablesJson, then lets RegionsJson compare the regions and add the patch list to the
// decoded tables before these are merged into the view. A verdict is true, false, or null when no
// comparison was possible, and null counts as a mismatch in the overall result.
// RenderSmramViewText works from the finished JSON alone. These names are indexed by region
// number, so their order must follow the SmramRegion values.
constexpr const char* kRegionNames[SmramRegionCount] = {
    "gdt_descriptor",   "gdt",       "idt_descriptor", "idt",
    "table_directory",  "msr_table", "mtrr_table",     "microcode_list",
    "microcode_patches"};
constexpr uint64_t kPatchHeaderSize = sizeof(MicrocodeHeader);

// Owns the copied bytes; pointers handed out by At stay valid only while the vector lives and is
// not resized.
struct SmramCopy {
  std::vector<uint8_t> bytes;
  // The span [offset, offset + size) of the copy, or null when it is not wholly inside.
  const uint8_t* At(uint64_t offset, uint64_t size) const {
    // The test is written without offset + size, which could wrap: offset 0xFFFFFFFFFFFFFFF0 with
    // size 0x20 would sum to 0x10 and look valid. Checking offset first also keeps the subtraction
    // from going below zero. An empty span at the very end is accepted.
    if (offset > bytes.size() || size > bytes.size() - offset) {
      return nullptr;
    }
    return bytes.data() + offset;
  }
};

// Reads a little-endian value of up to 8 bytes. memcpy allows any alignment, and starting from
// zero clears the bytes above width: 34 12 with width 2 gives 0x1234. The caller must already have
// checked that width bytes are there.
uint64_t Read(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, width);
  return value;
}

// true or false when the memory at address could be read, null when it is no simulated memory.
json SameAsMemory(const uint8_t* copy, uint64_t address, uint64_t size) {
  // A null copy also gives a null verdict, so callers can pass the result of At directly. IsMemory
  // has to come before the cast, because the address is then dereferenced as a host pointer.
  if (copy == nullptr || !Machine::IsMemory(address, size)) {
    return nullptr;
  }
  return std::memcmp(copy, reinterpret_cast<const void*>(address), size) == 0;
}

// Expects 10 readable bytes: a 16-bit limit followed directly by the 64-bit base, which therefore
// sits unaligned at offset 2.
json DescriptorBytesJson(const uint8_t* bytes) {
  if (bytes == nullptr) {
    return nullptr;
  }
  return {{"limit", Read(bytes, 2)}, {"base", Read(bytes + 2, 8)}};
}

// The patches of region 8, in the order of the list in region 7: each patch's size from the
// patch in memory, its bytes and revision from SMRAM.
json PatchesJson(const SmramCopy& copy, const SmramCpuDataHeader& header, bool* all_match) {
  json patches = json::array();
  const uint64_t list_offset = header.RegionOffset[SmramRegionMicrocodeList];
  const uint64_t list_size = header.RegionSize[SmramRegionMicrocodeList];
  // The patches lie back to back, so this offset moves on by each patch's size. For a region of
  // 0x1000 bytes at 0x2000, two patches of 0x800 take it to 0x2800 and then 0x3000, exactly the
  // end. With one such patch it would stop at 0x2800, and the leftover bytes would make all_match
  // false.
  uint64_t at = header.RegionOffset[SmramRegionMicrocodePatches];
  const uint64_t patches_size = header.RegionSize[SmramRegionMicrocodePatches];
  *all_match = copy.At(list_offset, list_size) != nullptr && copy.At(at, patches_size) != nullptr;
  if (!*all_match) {
    return patches; // a header naming regions past what arrived is not followed
  }
  const uint64_t end = at + patches_size;
  // The second condition admits whole 8-byte entries only: a list region of 20 bytes yields slots
  // 0 and 1, and its last 4 bytes are ignored.
  for (uint64_t slot = 0; slot < MicrocodeListEntryCount && (slot + 1) * 8 <= list_size; slot++) {
    const uint8_t* entry = copy.At(list_offset + slot * 8, 8);
    const uint64_t address = entry != nullptr ? Read(entry, 8) : 0;
    // A zero address ends the list, so entries after it are not looked at.
    if (address == 0) {
      break;
    }
    json patch = {
        {"address", address}, {"revision", nullptr}, {"size", nullptr}, {"matches", nullptr}};
    // The size comes from the header in memory. If that cannot be read, the entry keeps its nulls
    // and the offset stays put, since there is no size to add; the null verdict already makes
    // all_match false.
    if (Machine::IsMemory(address, kPatchHeaderSize)) {
      const auto* in_memory = reinterpret_cast<const uint8_t*>(address);
      // A DataSize of 0 selects the default patch size, and TotalSize is then not consulted.
      const uint64_t size = Read(in_memory + offsetof(MicrocodeHeader, DataSize), 4) == 0
                                ? MicrocodeDefaultPatchSize
                                : Read(in_memory + offsetof(MicrocodeHeader, TotalSize), 4);
      patch["size"] = size;
      // Testing at <= end first keeps end - at from wrapping once an earlier patch has overrun the
      // region. The patch must fit in the rest of its region, which is stricter than fitting in
      // the copy.
      const uint8_t* in_smram = at <= end && size <= end - at ? copy.At(at, size) : nullptr;
      // A size smaller than the header would put UpdateRevision outside the checked span, so the
      // revision stays null.
      if (in_smram != nullptr && size >= kPatchHeaderSize) {
        patch["revision"] = Read(in_smram + offsetof(MicrocodeHeader, UpdateRevision), 4);
      }
      patch["matches"] = SameAsMemory(in_smram, address, size);
      at += size;
    }
    *all_match = *all_match && patch["matches"] == true;
    patches.push_back(patch);
  }
  *all_match = *all_match && at == end;
  return patches;
}

// Each region's verdict: whether its bytes are those it was taken from.
json RegionsJson(const SmramCopy& copy, const SmramCpuDataHeader& header, json& decoded) {
  // S3CpuData must not be null here; SmramViewJson returns before calling this when it is.
  const S3CpuDataArea& area = *S3CpuData;
  json regions = json::array();
  for (size_t i = 0; i < SmramRegionCount; i++) {
    const uint64_t offset = header.RegionOffset[i];
    const uint64_t size = header.RegionSize[i];
    const uint8_t* bytes = copy.At(offset, size);
    json region = {{"region", i},        {"name", kRegionNames[i]},    {"offset", offset},
                   {"size", size},       {"inside", bytes != nullptr}, {"matches", nullptr},
                   {"compared_with", ""}};
    // For data the area holds itself. The sizes must agree before memcmp runs, so it never reads
    // past the shorter side. A region outside the copy keeps its null verdict.
    const auto compare_with_area = [&](const void* field, uint64_t field_size, const char* what) {
      region["compared_with"] = what;
      if (bytes != nullptr) {
        region["matches"] = size == field_size && std::memcmp(bytes, field, field_size) == 0;
      }
    };
    // For data the area refers to by address. A wrong size is false at once, without touching
    // memory; with the right size, SameAsMemory may still answer null.
    const auto compare_with_memory = [&](uint64_t address, uint64_t expected, const char* what) {
      region["compared_with"] = std::string(what) + " at " + HexText(address);
      region["matches"] = size == expected ? SameAsMemory(bytes, address, size) : json(false);
    };
    const DescriptorRegister gdt = area.ApGdtDescriptor;
    const DescriptorRegister idt = area.ApIdtDescriptor;
    const S3TableDirectory directory = area.MpData.TableDirectory;
    switch (i) {
    case SmramRegionGdtDescriptor:
      compare_with_area(&area.ApGdtDescriptor, sizeof gdt, "the S3 area's GDT descriptor");
      break;
    case SmramRegionGdt:
      // A descriptor limit is the offset of the last valid byte, hence the + 1: a limit of 0x7F
      // means 128 bytes. Base and limit come from the S3 area's descriptor, not from the SMRAM
      // copy, so a damaged copy cannot change what is compared.
      compare_with_memory(gdt.Base, uint64_t(gdt.Limit) + 1, "the APs' GDT copy");
      break;
    case SmramRegionIdtDescriptor:
      compare_with_area(&area.ApIdtDescriptor, sizeof idt, "the S3 area's IDT descriptor");
      break;
    case SmramRegionIdt:
      compare_with_memory(idt.Base, uint64_t(idt.Limit) + 1, "the APs' IDT copy");
      break;
    case SmramRegionTableDirectory:
      compare_with_area(&area.MpData.TableDirectory, sizeof directory,
                        "the S3 area's table directory");
      break;
    case SmramRegionMsrTable:
      // The full fixed region is compared, unused entries included, not just the entries in use.
      compare_with_memory(directory.S3MsrTableAddress, SmramMsrTableRegionSize, "the MSR table");
      break;
    case SmramRegionMtrrTable:
      compare_with_memory(directory.S3MtrrTableAddress, SmramMtrrTableRegionSize, "the MTRR table");
      break;
    case SmramRegionMicrocodeList: {
      region["compared_with"] = "the S3 area's 88-byte microcode list, zeros past it";
      // The region may be longer than the list it carries. With 96 bytes, the first 88 are
      // compared with the area and the last 8 must be zero. Taking the minimum also keeps memcmp
      // inside the region when it is shorter than the list.
      const uint64_t listed = std::min<uint64_t>(size, sizeof area.MicrocodeList);
      if (bytes != nullptr) {
        bool zeros = true;
        for (uint64_t k = listed; k < size; k++) {
          zeros = zeros && bytes[k] == 0;
        }
        region["zeros_past_list"] = zeros;
        region["matches"] = std::memcmp(bytes, area.MicrocodeList, listed) == 0 && zeros;
      }
      break;
    }
    // The microcode patches, the one region without a case of its own; a newly added region would
    // land here too until it gets one. The patch list goes into decoded, so the caller has to
    // merge decoded after this function returns.
    default: {
      region["compared_with"] = "each listed patch in memory";
      bool all_match = false;
      decoded["microcode_patches"] = PatchesJson(copy, header, &all_match);
      region["matches"] = bytes != nullptr && all_match;
      break;
    }
    }
    regions.push_back(region);
  }
  return regions;
}

json DecodedTablesJson(const SmramCopy& copy, const SmramCpuDataHeader& header) {
  // Gives the start of a region if it is declared large enough and its first at_least bytes lie
  // inside the copy, otherwise null. Each decode below turns that null into a JSON null.
  const auto region = [&](SmramRegion r, uint64_t at_least) {
    return header.RegionSize[r] >= at_least ? copy.At(header.RegionOffset[r], at_least) : nullptr;
  };
  json decoded;
  decoded["gdt_descriptor"] = DescriptorBytesJson(region(SmramRegionGdtDescriptor, 10));
  decoded["idt_descriptor"] = DescriptorBytesJson(region(SmramRegionIdtDescriptor, 10));
  const uint8_t* directory = region(SmramRegionTableDirectory, sizeof(S3TableDirectory));
  decoded["table_directory"] = directory == nullptr
                                   ? json(nullptr)
                                   : json{{"msr_table", Read(directory, 4)},
                                          {"mtrr_table", Read(directory + 4, 4)},
                                          {"virtual_wire_mode", Read(directory + 8, 4)}};
  // The used entries: the count is the S3 area's, which the region does not carry.
  const uint8_t* msrs = region(SmramRegionMsrTable, SmramMsrTableRegionSize);
  decoded["msr_table_entries"] = msrs == nullptr
                                     ? json(nullptr)
                                     : MsrTableEntriesJson(msrs, S3CpuData->MpData.S3MsrTableCount);
  const uint8_t* mtrrs = region(SmramRegionMtrrTable, SmramMtrrTableRegionSize);
  decoded["mtrr_table_entries"] = mtrrs == nullptr ? json(nullptr) : MtrrTableEntriesJson(mtrrs);
  json list = json::array();
  const uint64_t list_size = header.RegionSize[SmramRegionMicrocodeList];
  // At returns a pointer, and its conversion to bool is the test that the whole list region
  // arrived.
  const bool list_inside = copy.At(header.RegionOffset[SmramRegionMicrocodeList], list_size);
  for (uint64_t slot = 0; list_inside && (slot + 1) * 8 <= list_size; slot++) {
    const uint8_t* entry = copy.At(header.RegionOffset[SmramRegionMicrocodeList] + slot * 8, 8);
    if (entry == nullptr || Read(entry, 8) == 0) {
      break;
    }
    list.push_back(Read(entry, 8));
  }
  decoded["microcode_list"] = list;
  return decoded;
}

json HeaderJson(const SmramCpuDataHeader& header) {
  // Zero-initialised because only the first SmramS3StructureCopySize bytes are filled; the rest of
  // the structure stays zero when S3StructureJson decodes it. The match below compares the raw
  // bytes, not the decoded fields.
  S3CpuStructure copied{};
  std::memcpy(&copied, header.S3Structure, SmramS3StructureCopySize);
  const uint64_t structure_address = header.S3StructureAddress;
  return {{"guid", GuidToString(header.Guid)},
          {"guid_matches", std::memcmp(&header.Guid, &SmramCpuDataGuid, sizeof(EFI_GUID)) == 0},
          {"s3_structure_address", structure_address},
          {"s3_structure_address_matches",
           structure_address == reinterpret_cast<uint64_t>(&S3CpuData->Structure)},
          {"s3_structure", S3StructureJson(copied)},
          {"s3_structure_matches",
           std::memcmp(header.S3Structure, &S3CpuData->Structure, SmramS3StructureCopySize) == 0}};
}

} // namespace

json SmramViewJson(Session& session) {
  const SmmModel& smm = session.firmware().smm();
  // Both conditions matter: without copied bytes there is nothing to decode, and the functions
  // below dereference S3CpuData without testing it.
  if (smm.copied_size() == 0 || S3CpuData == nullptr) {
    return nullptr;
  }
  SmramCopy copy;
  {
    // The inner scope limits how long SMRAM is open. The guard ends with the block, and everything
    // after it works on the copy.
    SmramOpenForSmm in_smm;
    const auto* bytes = reinterpret_cast<const uint8_t*>(smm.copied_to());
    copy.bytes.assign(bytes, bytes + smm.copied_size());
  }
  json view = {{"address", smm.copied_to()}, {"size", smm.copied_size()}};
  SmramCpuDataHeader header;
  std::memcpy(&header, copy.At(0, sizeof header), sizeof header); // the handler checked T ≥ 216
  view["header"] = HeaderJson(header);
  // DecodedTablesJson must run first, as RegionsJson adds microcode_patches to the same object,
  // and update() then lifts all of its keys to the top level of the view.
  json decoded = DecodedTablesJson(copy, header);
  view["regions"] = RegionsJson(copy, header, decoded);
  view.update(decoded);
  // Comparing with true makes a null verdict count against the match, so a region that could not
  // be compared is reported as a difference.
  bool all_match = view["header"]["guid_matches"] == true &&
                   view["header"]["s3_structure_address_matches"] == true &&
                   view["header"]["s3_structure_matches"] == true;
  for (const json& region : view["regions"]) {
    all_match = all_match && region["matches"] == true;
  }
  view["matches_s3_area"] = all_match;
  return view;
}

std::string RenderSmramViewText(const json& view) {
  std::ostringstream out;
  if (view.is_null()) {
    out << "  SMRAM view: nothing arrived in SMRAM\n";
    return out.str();
  }
  const json& header = view["header"];
  out << "  SMRAM view at " << HexText(view["address"]) << ", " << view["size"] << " bytes: "
      << (view["matches_s3_area"].get<bool>() ? "matches the S3 area" : "DIFFERS from the S3 area")
      << "\n";
  out << "    header: GUID " << header["guid"].get<std::string>()
      << (header["guid_matches"].get<bool>() ? "" : " (not SmramCpuDataGuid)")
      << ", S3 structure at " << HexText(header["s3_structure_address"])
      << (header["s3_structure_address_matches"].get<bool>() ? "" : " (not the area's)")
      << ", 78-byte copy " << (header["s3_structure_matches"].get<bool>() ? "matches" : "differs")
      << " (start-up vector " << HexText(header["s3_structure"]["startup_vector"]) << ", "
      << header["s3_structure"]["number_of_cpus"] << " processors)\n";
  for (const json& region : view["regions"]) {
    out << "    region " << region["region"] << " " << region["name"].get<std::string>() << " at "
        << region["offset"] << ", " << region["size"] << " bytes: ";
    // An outside region skips the verdict, since "past the end" already explains it.
    if (!region["inside"].get<bool>()) {
      out << "past the end of what arrived\n";
      continue;
    }
    // Null has to be tested first, because get<bool>() throws on a null value.
    out << (region["matches"].is_null()     ? "not compared"
            : region["matches"].get<bool>() ? "matches"
                                            : "DIFFERS")
        << " (" << region["compared_with"].get<std::string>() << ")\n";
  }
  const auto descriptor_text = [](const json& descriptor) {
    return descriptor.is_null()
               ? std::string("?")
               : HexText(descriptor["base"]) + " limit " + HexText(descriptor["limit"]);
  };
  out << "    GDT " << descriptor_text(view["gdt_descriptor"]) << ", IDT "
      << descriptor_text(view["idt_descriptor"]);
  if (!view["table_directory"].is_null()) {
    out << ", MSR table " << HexText(view["table_directory"]["msr_table"]) << ", MTRR table "
        << HexText(view["table_directory"]["mtrr_table"]) << ", virtual wire mode "
        << view["table_directory"]["virtual_wire_mode"];
  }
  out << "\n";
  // The entries are null when the region was too small or outside the copy, and the line is then
  // left out. An empty table still prints, with a count of 0.
  if (view["msr_table_entries"].is_array()) {
    out << "    MSR table entries used: " << view["msr_table_entries"].size() << "\n";
  }
  if (view["mtrr_table_entries"].is_array()) {
    out << "    MTRR table entries:";
    for (const json& entry : view["mtrr_table_entries"]) {
      out << " " << HexText(entry["msr"]) << "=" << HexText(entry["value"]);
    }
    out << "\n";
  }
  out << "    microcode patches:";
  // "none" also appears when the list or patch region lies outside the copy, because PatchesJson
  // then returns an empty array.
  if (view["microcode_patches"].empty()) {
    out << " none";
  }
  for (const json& patch : view["microcode_patches"]) {
    out << " " << HexText(patch["address"]) << " revision "
        << (patch["revision"].is_null() ? std::string("?") : HexText(patch["revision"]));
  }
  out << "\n";
  return out.str();
}

} // namespace sim
