// The microcode error codes: how a processor's update went (ReportMicrocodeResult), and which
// offered patches the collection did not take.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/processor/microcode.h"
#include "driver/processor/processor_identification.h"
#include "driver/uefi/guids.h"

namespace {

// The extended data of every microcode error code: the 20-byte header of 4-byte alignment, then
// up to three 32-bit words. A refused load gives the patch's revision; a dropped patch its
// revision, the offer and the cause; a failed checksum the running revision and the cause. The
// patch's revision comes first where there is one, so that a reader finds it at one place.
struct MicrocodeErrorData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Words[3];
};
static_assert(offsetof(MicrocodeErrorData, Words) == StatusCodeDataHeaderSize);
static_assert(MicrocodeRevisionDataSize <= sizeof(MicrocodeErrorData::Words));
static_assert(MicrocodeDroppedPatchDataSize == sizeof(MicrocodeErrorData::Words));
static_assert(MicrocodeChecksumFailedDataSize <= sizeof(MicrocodeErrorData::Words));

EFI_STATUS ReportUpdateError(UINT32 Instance, UINT16 Size, UINT32 First, UINT32 Second,
                             UINT32 Third) {
  MicrocodeErrorData Data;
  Data.Header.HeaderSize = StatusCodeDataHeaderSize;
  Data.Header.Size = Size;
  Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  Data.Words[0] = First;
  Data.Words[1] = Second;
  Data.Words[2] = Third;
  return ReportCpuStatusCode(CpuErrorMinor, CpuMicrocodeUpdateError, Instance,
                             &EFI_STANDARD_CALLER_ID_GUID, &Data.Header);
}

EFI_STATUS ReportNoUpdate(UINT32 ProcessorNumber) {
  return ReportCpuStatusCode(CpuErrorMinor, CpuNoMicrocodeUpdate, ProcessorNumber,
                             &EFI_STANDARD_CALLER_ID_GUID, nullptr);
}

} // namespace

// A refused load, a newer patch that failed its checksum with nothing loaded, and a processor
// left without any microcode are reported; a processor that already runs some microcode needs no
// patch from the list. Revision is what UpdateMicrocode gave out: for EFI_NOT_FOUND and
// EFI_CRC_ERROR the revision the processor runs, so that the BSP can tell it for an AP too.
EFI_STATUS ReportMicrocodeResult(UINT32 ProcessorNumber, EFI_STATUS Status, UINT32 Revision) {
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  if (Status == EFI_LOAD_ERROR) {
    return ReportUpdateError(ProcessorNumber, MicrocodeRevisionDataSize, Revision, 0, 0);
  }
  if (Status == EFI_CRC_ERROR) {
    EFI_STATUS Reported = ReportUpdateError(ProcessorNumber, MicrocodeChecksumFailedDataSize,
                                            Revision, MicrocodeChecksumFailed, 0);
    return Revision == 0 ? ReportNoUpdate(ProcessorNumber) : Reported;
  }
  if (Status == EFI_NOT_FOUND) {
    return Revision == 0 ? ReportNoUpdate(ProcessorNumber) : EFI_SUCCESS;
  }
  return Status;
}

// Sent by the BSP, which collects the patches: no processor has seen a dropped one.
// Sent by the BSP, which collects the patches, as instance 0.
EFI_STATUS ReportDroppedMicrocodePatch(UINT32 Offer, UINT32 Revision, UINT32 Cause) {
  return ReportUpdateError(0, MicrocodeDroppedPatchDataSize, Revision, Offer, Cause);
}
