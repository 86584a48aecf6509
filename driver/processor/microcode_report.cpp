// The microcode error codes: how a processor's update went (ReportMicrocodeResult), and which
// offered patches the collection did not take.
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

// The dropped patch's revision comes first, where a refused load's data has it, so that a reader
// of either finds the patch's revision at the same place.
struct DroppedPatchData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Revision;
  UINT32 Offer;
  UINT32 Cause;
};
static_assert(sizeof(DroppedPatchData) == StatusCodeDataHeaderSize + MicrocodeDroppedPatchDataSize);
static_assert(offsetof(DroppedPatchData, Revision) == StatusCodeDataHeaderSize);
static_assert(offsetof(DroppedPatchData, Offer) == StatusCodeDataHeaderSize + 4);
static_assert(offsetof(DroppedPatchData, Cause) == StatusCodeDataHeaderSize + 8);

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

// Sent by the BSP, which collects the patches: no processor has seen a dropped one.
EFI_STATUS ReportDroppedMicrocodePatch(UINT32 Offer, UINT32 Revision, UINT32 Cause) {
  DroppedPatchData Data;
  Data.Header.HeaderSize = StatusCodeDataHeaderSize;
  Data.Header.Size = MicrocodeDroppedPatchDataSize;
  Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  Data.Revision = Revision;
  Data.Offer = Offer;
  Data.Cause = Cause;
  return ReportCpuStatusCode(CpuErrorMinor, CpuMicrocodeUpdateError, 0,
                             &EFI_STANDARD_CALLER_ID_GUID, &Data.Header);
}
