// ReportMicrocodeResult: the status code that tells the platform how a processor's update went.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/processor/microcode.h"
#include "driver/processor/processor_identification.h"
#include "driver/uefi/guids.h"

namespace {

// Naturally aligned: the header is 20 bytes of 4-byte alignment, so the revision follows it
// directly.
struct MicrocodeRevisionData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Revision;
};
static_assert(sizeof(MicrocodeRevisionData) == 24);
static_assert(offsetof(MicrocodeRevisionData, Revision) == StatusCodeDataHeaderSize);

EFI_STATUS ReportLoadError(UINT32 ProcessorNumber, UINT32 Revision) {
  MicrocodeRevisionData Data;
  Data.Header.HeaderSize = StatusCodeDataHeaderSize;
  Data.Header.Size = MicrocodeRevisionDataSize;
  Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  Data.Revision = Revision;
  return ReportCpuStatusCode(CpuErrorMinor, CpuMicrocodeUpdateError, ProcessorNumber,
                             &EFI_STANDARD_CALLER_ID_GUID, &Data.Header);
}

} // namespace

// Only a refused load and a processor left without any microcode are reported; a processor
// that already runs some microcode needs no patch from the list.
EFI_STATUS ReportMicrocodeResult(UINT32 ProcessorNumber, EFI_STATUS Status, UINT32 Revision) {
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  if (Status == EFI_LOAD_ERROR) {
    return ReportLoadError(ProcessorNumber, Revision);
  }
  if (Status == EFI_NOT_FOUND) {
    if (GetMicrocodeRevision() != 0) {
      return EFI_SUCCESS;
    }
    return ReportCpuStatusCode(CpuErrorMinor, CpuNoMicrocodeUpdate, ProcessorNumber,
                               &EFI_STANDARD_CALLER_ID_GUID, nullptr);
  }
  return Status;
}
