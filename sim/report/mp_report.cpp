// Decoding MpSystemData and its processor blocks for the report.
#include "sim/report/mp_report.h"

#include <cstring>
#include <sstream>

#include "driver/core/status_codes.h"
#include "driver/mp/left_out.h"
#include "driver/mp/mp_system_data.h"
#include "driver/mp/shared_field.h"
#include "driver/processor/processor_identification.h"
#include "sim/machine/machine.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// As the MP services count them: a disabled processor is not enabled, nor is a secondary thread
// while the platform leaves secondary threads off.
bool Enabled(const MpSystemDataRecord& mp, const CpuDataBlock& block) {
  // This byte is reached by its offset into the record, so the offset constant must stay in step
  // with the driver's layout.
  const uint8_t secondary_threads_enabled =
      reinterpret_cast<const uint8_t*>(&mp)[SecondaryThreadsEnabledOffset];
  // The state is read through the shared-field helper, and a disabled processor is ruled out
  // before its thread is looked at.
  if (ReadShared32(&block.State) == CpuStateDisabled) {
    return false;
  }
  // A primary thread passes whatever the platform byte says. A secondary one needs it non-zero:
  // SecondaryThread 1 with the byte at 0 gives false.
  return block.SecondaryThread == 0 || secondary_threads_enabled != 0;
}

// MSR 0x1B of the simulated processor with this APIC ID: its BSP flag says which processor holds
// the role, whatever BspNumber says.
json ApicBaseJson(uint32_t apic_id) {
  constexpr uint32_t kApicBaseMsr = 0x1B;
  constexpr uint64_t kBspFlag = 1ull << 8;
  Machine* machine = Machine::Active();
  // The null test sits in the loop condition, so without an active machine the loop never runs and
  // the null result below is returned.
  for (size_t k = 0; machine != nullptr && k < machine->processor_count(); ++k) {
    if (machine->processor(k).apic_id() == apic_id) {
      // A matching processor that lacks the MSR reports 0 with the flag clear, whereas null is
      // kept for an APIC ID that no simulated processor has. A value of 0xFEE00900 has bit 8 set,
      // so its flag is true.
      const uint64_t base = machine->processor(k).Msr(kApicBaseMsr).value_or(0);
      return {{"apic_base_msr", base}, {"bsp_flag", (base & kBspFlag) != 0}};
    }
  }
  return {{"apic_base_msr", nullptr}, {"bsp_flag", false}};
}

// What each disable cause the driver records means, for the reader of the report.
const char* DisableCauseText(uint32_t cause) {
  switch (cause) {
  case DisableCauseSelfTestFailure:
    return "its self-test failed";
  case DisableCauseFailedToStart:
    return "it did not start, or stopped in an exception";
  case DisableCauseByCaller:
    return "a caller disabled it";
  default:
    return "unknown cause";
  }
}

// A processor for which no newer update exists keeps its revision: that is not a failure.
std::string MicrocodeStatusText(EFI_STATUS status) {
  if (status == EFI_NOT_FOUND) {
    return "no newer update";
  }
  return StatusName(status);
}

// The status half of EFI_MP_HEALTH's Flags (bits 1-0) as the MP services interface names it; a
// value with other bits set says so, since the driver also keeps a self-test result there.
std::string MpHealthName(uint32_t flags) {
  static const char* const statuses[] = {"healthy", "performance restricted",
                                         "functionally restricted", "reserved status 3"};
  std::string name = statuses[flags & 3];
  if ((flags & ~3u) != 0) {
    name += ", other bits " + Hex(flags & ~3u);
  }
  return name;
}

// What only the processor's own start-up produced, left out for one that never produced it.
void ForgetWhatItNeverProduced(json& processor) {
  processor["location"] = nullptr;
  processor["microcode_status"] = nullptr;
  processor["microcode_status_name"] = nullptr;
  processor["microcode_status_text"] = "never started";
  processor["microcode_revision"] = nullptr;
}

json ProcessorJson(const MpSystemDataRecord& mp, uint64_t number) {
  const CpuDataBlock& block = mp.CpuData[number];
  const uint32_t state = ReadShared32(&block.State);
  const json apic_base = ApicBaseJson(block.ApicId);
  json processor = {
      {"number", number},
      {"apic_id", uint32_t(block.ApicId)},
      {"apic_base_msr", apic_base["apic_base_msr"]},
      {"bsp_flag", apic_base["bsp_flag"]},
      {"state", state},
      {"state_name", CpuStateName(state)},
      {"started", DescribedItself(block)},
      {"health", uint32_t(block.HealthFlags)},
      {"health_name", MpHealthName(block.HealthFlags)},
      {"disable_cause", ReadShared32(&mp.DisableCause[number])},
      {"disable_cause_name", DisableCauseText(ReadShared32(&mp.DisableCause[number]))},
      {"location",
       {{"package", uint32_t(block.Location[0])},
        {"core", uint32_t(block.Location[2])},
        {"thread", uint32_t(block.Location[3])}}},
      {"secondary_thread", block.SecondaryThread != 0},
      {"enabled", Enabled(mp, block)},
      {"microcode_status", uint64_t(block.MicrocodeStatus)},
      {"microcode_status_name", StatusName(EFI_STATUS(block.MicrocodeStatus))},
      {"microcode_status_text", MicrocodeStatusText(EFI_STATUS(block.MicrocodeStatus))},
      {"microcode_revision", uint32_t(block.MicrocodeRevision)}};
  if (!processor["started"].get<bool>()) {
    ForgetWhatItNeverProduced(processor);
  }
  return processor;
}

const char* LeftOutReasonText(uint32_t reason) {
  switch (reason) {
  case LeftOutNoApTableEntry:
    return "APIC ID 64 or more: no entry in the start-up table";
  case LeftOutNoNumber:
    return "no processor number, block or stack slot left";
  default:
    return "unknown";
  }
}

// The processors the start-up left out, and the platform count it capped (null when none).
void AddLeftOut(json& section) {
  json left_out = json::array();
  for (uint32_t k = 0; k < LeftOutCount && k < LeftOutListSize; ++k) {
    const LeftOutProcessor& entry = LeftOutProcessors[k];
    left_out.push_back(
        {{"apic_id", entry.ApicId == LeftOutUnknownApicId ? json(nullptr) : json(entry.ApicId)},
         {"reason", LeftOutReasonText(entry.Reason)}});
  }
  section["left_out"] = left_out;
  section["left_out_unlisted"] = LeftOutUnlisted;
  section["platform_count_capped"] =
      PlatformCountCapped != 0 ? json(PlatformCountCapped) : json(nullptr);
}

} // namespace

bool DescribedItself(const CpuDataBlock& block) {
  ProcessorIdentification record;
  std::memcpy(&record, block.ProcessorIdentification, sizeof record);
  return record.VersionToken != 0;
}

const char* CpuStateName(uint32_t state) {
  switch (state) {
  case CpuStateIdle:
    return "idle";
  case CpuStateBlocked:
    return "blocked";
  case CpuStateReady:
    return "ready";
  case CpuStateBusy:
    return "busy";
  case CpuStateFinished:
    return "finished";
  case CpuStateDisabled:
    return "disabled";
  default:
    return "unknown";
  }
}

json MpJson() {
  const MpSystemDataRecord* mp = MpRecord();
  json section = {{"number_of_cpus", 0},
                  {"maximum_number_of_cpus", 0},
                  {"enabled_cpus", 0},
                  {"bsp_number", 0},
                  {"bsp_apic_id", nullptr},
                  {"processors", json::array()},
                  {"left_out", json::array()},
                  {"left_out_unlisted", 0},
                  {"platform_count_capped", nullptr}};
  if (mp == nullptr) {
    return section;
  }
  // The count is the driver's; it never exceeds the blocks the record has.
  const uint64_t number_of_cpus = mp->NumberOfCpus; // packed: read by value
  const uint64_t count = std::min<uint64_t>(number_of_cpus, MaximumCpus);
  uint64_t enabled = 0;
  for (uint64_t number = 0; number < count; ++number) {
    json processor = ProcessorJson(*mp, number);
    enabled += processor["enabled"].get<bool>() ? 1 : 0;
    section["processors"].push_back(processor);
  }
  section["number_of_cpus"] = uint64_t(mp->NumberOfCpus);
  section["maximum_number_of_cpus"] = uint64_t(mp->MaximumNumberOfCpus);
  section["enabled_cpus"] = enabled;
  AddLeftOut(section);
  section["bsp_number"] = MpBspNumber();
  section["bsp_apic_id"] =
      MpBspNumber() < count ? json(uint32_t(mp->CpuData[MpBspNumber()].ApicId)) : json(nullptr);
  return section;
}

std::string RenderMpText(const json& report) {
  if (!report.contains("mp")) {
    return "";
  }
  const json& mp = report["mp"];
  std::ostringstream out;
  out << "\nMultiprocessor start-up: " << mp["number_of_cpus"] << " processors ("
      << mp["enabled_cpus"] << " enabled) of at most " << mp["maximum_number_of_cpus"]
      << ", BSP is processor " << mp["bsp_number"] << " (APIC ID " << mp["bsp_apic_id"] << ")\n";
  out << "  (health flags: the Flags of each processor's EFI_MP_HEALTH, as GetProcessorContext "
         "returns them, 0 healthy; the Data Hub's health status counts from 1)\n";
  for (const json& cpu : mp["processors"]) {
    const bool started = cpu.value("started", true);
    out << "  cpu " << cpu["number"] << "  APIC ID " << cpu["apic_id"] << "  "
        << cpu["state_name"].get<std::string>() << " (" << cpu["state"] << ")";
    if (started) {
      const json& at = cpu["location"];
      out << "  package " << at["package"] << " core " << at["core"] << " thread " << at["thread"];
    } else {
      out << "  never started";
    }
    out << (cpu["secondary_thread"].get<bool>() ? "  secondary thread" : "")
        << (cpu["bsp_flag"].get<bool>() ? "  BSP flag" : "") << "  health flags "
        << Hex(cpu["health"]) << " (" << cpu["health_name"].get<std::string>() << ")";
    if (cpu["disable_cause"].get<uint32_t>() != 0) {
      out << "  disabled: " << cpu["disable_cause_name"].get<std::string>() << " (cause "
          << Hex(cpu["disable_cause"]) << ")";
    }
    if (started) {
      out << "  microcode " << cpu["microcode_status_text"].get<std::string>() << ", revision "
          << Hex(cpu["microcode_revision"]);
    }
    out << "\n";
  }
  if (mp.contains("platform_count_capped") && !mp["platform_count_capped"].is_null()) {
    out << "  the platform counts " << mp["platform_count_capped"]
        << " processors; the data describes at most 64\n";
  }
  for (const json& left : mp.value("left_out", json::array())) {
    out << "  left out: APIC ID "
        << (left["apic_id"].is_null() ? std::string("unknown") : left["apic_id"].dump()) << ", "
        << left["reason"].get<std::string>() << "\n";
  }
  if (mp.value("left_out_unlisted", 0) != 0) {
    out << "  left out beyond the list: " << mp["left_out_unlisted"] << "\n";
  }
  return out.str();
}

} // namespace sim
