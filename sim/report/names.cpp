// Names of EFI status values and of the status codes the driver sends.
#include "sim/report/names.h"

#include <cstdio>
#include <map>

#include "driver/core/status_codes.h"

namespace sim {

// Turns the numbers a boot leaves behind into text a reader can follow. StatusName and
// StatusCodeTypeName look their number up and fall back to Hex for one they don't know, so the
// number still shows; StatusCodeValueName answers with words instead. Calls share nothing but
// lookup tables that do not change once built.
std::string Hex(uint64_t value) {
  char text[32];
  // The cast makes the argument match %llX whatever type uint64_t is on the platform. The longest
  // result, 0x and 16 digits with the closing zero, takes 19 of the 32 bytes.
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string StatusName(EFI_STATUS status) {
  static const std::map<EFI_STATUS, const char*> names = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
  };
  auto it = names.find(status);
  // A status missing from the table keeps its number: 1 comes out as 0x1.
  return it != names.end() ? it->second : Hex(status);
}

std::string StatusCodeTypeName(uint32_t type) {
  switch (type) {
  case EFI_PROGRESS_CODE:
    return "progress";
  case CpuErrorMinor:
    return "error (minor)";
  case CpuErrorMajor:
    return "error (major)";
  case CpuErrorUnrecovered:
    return "error (unrecovered)";
  default:
    return Hex(type);
  }
}

std::string StatusCodeValueName(uint32_t type, uint32_t value) {
  static const std::map<uint32_t, const char*> progress = {
      {CpuProgressStart, "start-up began"},
      {CpuProgressArchProtocolInstalled, "CPU architectural protocol installed"},
      {CpuProgressPlatformLocated, "platform CPU protocol and Data Hub located"},
      {CpuProgressMetronomeLocated, "metronome located"},
      {CpuProgressBeforeS3Setup, "S3 and multiprocessor set-up begins"},
      {CpuProgressEnd, "start-up ended"},
  };
  static const std::map<uint32_t, const char*> errors = {
      {CpuMicrocodeUpdateError, "microcode update error"},
      {CpuNoMicrocodeUpdate, "no microcode update for this processor"},
      {CpuSelfTestError, "processor self-test failed"},
      {CpuDisabledError, "processor disabled"},
      {CpuS3MsrTableFull, "S3 MSR table full: writes not recorded for resume"},
      {CpuMtrrsNotLoaded, "MTRRs changed while the AP ran a procedure: it takes them after"},
      {CpuHandOffSmmProtocolMissing, "hand-off: SMM protocol missing"},
      {CpuHandOffSmramOpenFailed, "hand-off: SMRAM region not opened"},
      {CpuHandOffSmramCloseFailed, "hand-off: SMRAM region not closed (left open)"},
      {CpuHandOffBufferPoolFailed, "hand-off: no pool for the SMRAM map or the buffer"},
      {CpuHandOffSmramPoolFailed, "hand-off: no SMRAM pool for the destination"},
      {CpuHandOffStaleVariableKept, "hand-off: SmramCpuNvs of other attributes not deleted"},
      {CpuHandOffVariableNotWritten, "hand-off: SmramCpuNvs not written"},
      {CpuHandOffSmiNotRaised, "hand-off: SMI not raised"},
      {CpuHandOffParkingFailed, "hand-off: no parking page"},
      {CpuCorrectedMachineCheck, "corrected machine check held from before the boot"},
      {CpuUncorrectedMachineCheck, "uncorrected machine check held from before the boot"},
      {CpuSettingIgnored, "not supported: a platform setting the processors do not have (data: its offset), or a processor count above 64 (instance: the count)"},
      {CpuMpStartupFailed, "MP start-up failed: no AP started"},
  };
  const auto& table = type == EFI_PROGRESS_CODE ? progress : errors;
  auto it = table.find(value);
  if (it != table.end()) {
    return it->second;
  }
  if ((value & 0xFFFF0000) == EFI_SOFTWARE_DXE_BS_DRIVER) {
    return "exception in a boot-service driver";
  }
  return "unknown";
}

} // namespace sim
