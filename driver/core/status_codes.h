// Every status code the driver sends, with its type and value, in one place.
#pragma once

#include "driver/uefi/status_code.h"

// Progress codes of the start-up sequence: host processor, subclass-specific operations 0x20-0x2F.
constexpr EFI_STATUS_CODE_VALUE CpuProgressCode(UINT32 Operation) {
  return EFI_COMPUTING_UNIT | EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_SUBCLASS_SPECIFIC | Operation;
}
constexpr EFI_STATUS_CODE_VALUE CpuProgressStart = CpuProgressCode(0x20);
constexpr EFI_STATUS_CODE_VALUE CpuProgressArchProtocolInstalled = CpuProgressCode(0x21);
constexpr EFI_STATUS_CODE_VALUE CpuProgressPlatformLocated = CpuProgressCode(0x22);
constexpr EFI_STATUS_CODE_VALUE CpuProgressMetronomeLocated = CpuProgressCode(0x23);
constexpr EFI_STATUS_CODE_VALUE CpuProgressBeforeS3Setup = CpuProgressCode(0x24);
constexpr EFI_STATUS_CODE_VALUE CpuProgressEnd = CpuProgressCode(0x2F);
static_assert(CpuProgressStart == 0x00011020);
static_assert(CpuProgressEnd == 0x0001102F);

// Error codes.
constexpr EFI_STATUS_CODE_TYPE CpuErrorMinor = EFI_ERROR_CODE | EFI_ERROR_MINOR;
constexpr EFI_STATUS_CODE_TYPE CpuErrorMajor = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_TYPE CpuErrorUnrecovered = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr EFI_STATUS_CODE_VALUE CpuMicrocodeUpdateError =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_MICROCODE_UPDATE;
constexpr EFI_STATUS_CODE_VALUE CpuNoMicrocodeUpdate =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_NO_MICROCODE_UPDATE;
constexpr EFI_STATUS_CODE_VALUE CpuSelfTestError =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_SELF_TEST;
constexpr EFI_STATUS_CODE_VALUE CpuDisabledError =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_DISABLED;
// The S3 MSR table had no room for some writes: those processors are not configured again on
// resume as they were at boot.
constexpr EFI_STATUS_CODE_VALUE CpuS3MsrTableFull =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_NOT_CONFIGURED;
// An AP was running a procedure when the BSP's MTRRs changed: it keeps the old ones until the
// procedure returns.
constexpr EFI_STATUS_CODE_VALUE CpuMtrrsNotLoaded =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_MISMATCH;
// A step of the OS hand-off failed; the instance says more where the code's comment says so.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffError(UINT32 Step) {
  return EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_SUBCLASS_SPECIFIC | Step;
}
// A protocol the SMRAM hand-off needs is absent: instance 1 SMM access, 2 SMM base, 3 SMM control.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffSmmProtocolMissing = CpuHandOffError(0x30);
// Open or Close of the SMRAM region named by the instance failed; after a failed Close that region
// stays open to code outside SMM.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffSmramOpenFailed = CpuHandOffError(0x31);
constexpr EFI_STATUS_CODE_VALUE CpuHandOffSmramCloseFailed = CpuHandOffError(0x32);
// Pool for the SMRAM map or the hand-off buffer, or SMRAM pool for the destination, was refused.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffBufferPoolFailed = CpuHandOffError(0x33);
constexpr EFI_STATUS_CODE_VALUE CpuHandOffSmramPoolFailed = CpuHandOffError(0x34);
// A SmramCpuNvs of other attributes could not be deleted, or SmramCpuNvs could not be written.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffStaleVariableKept = CpuHandOffError(0x35);
constexpr EFI_STATUS_CODE_VALUE CpuHandOffVariableNotWritten = CpuHandOffError(0x36);
// GetRegisterInfo or Trigger of the SMM control protocol failed: the SMM side was not asked.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffSmiNotRaised = CpuHandOffError(0x37);
// No parking page could be had: the APs stay where they are.
constexpr EFI_STATUS_CODE_VALUE CpuHandOffParkingFailed = CpuHandOffError(0x38);
static_assert(CpuHandOffSmmProtocolMissing == 0x00011030);
static_assert(CpuHandOffParkingFailed == 0x00011038);

// A machine-check bank held an error from before this boot; the data gives the bank, its status
// and its address and miscellaneous registers.
constexpr EFI_STATUS_CODE_VALUE CpuCorrectedMachineCheck =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_CORRECTABLE;
constexpr EFI_STATUS_CODE_VALUE CpuUncorrectedMachineCheck =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_UNCORRECTABLE;
// A platform setting the processors do not have was not applied; the extended data names its
// offset in PlatformCpuInfo. The same published code, with the count as instance, says that the
// platform counts more processors than are supported (CpuCountBeyondSupported).
constexpr EFI_STATUS_CODE_VALUE CpuSettingIgnored =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_NOT_SUPPORTED;
// The platform counts more processors than the 64 the MP data describes; the instance is its count
// (at most 0xFFFFFFFF).
constexpr EFI_STATUS_CODE_VALUE CpuCountBeyondSupported =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_NOT_SUPPORTED;
// The MP start-up ended before it started the APs (no wake-up buffer, stack area, descriptor-table
// copies or other memory it needs); the instance is the low 32 bits of the failing EFI_STATUS's
// code, as the MP services are not installed.
constexpr EFI_STATUS_CODE_VALUE CpuMpStartupFailed =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_NON_SPECIFIC;
constexpr EFI_STATUS_CODE_VALUE CpuExceptionValue(UINT32 Vector, BOOLEAN KnownException) {
  return KnownException ? (EFI_SOFTWARE_DXE_BS_DRIVER | (0x1000 + Vector))
                        : EFI_SOFTWARE_DXE_BS_DRIVER;
}
static_assert(CpuErrorMinor == 0x40000002);
static_assert(CpuErrorMajor == 0x80000002);
static_assert(CpuErrorUnrecovered == 0x90000002);
static_assert(CpuMicrocodeUpdateError == 0x0001100A);
static_assert(CpuNoMicrocodeUpdate == 0x0001100D);
static_assert(CpuSelfTestError == 0x00011004);
static_assert(CpuDisabledError == 0x00010001);
static_assert(CpuS3MsrTableFull == 0x00010004);
static_assert(CpuMtrrsNotLoaded == 0x00011002);
static_assert(CpuSettingIgnored == 0x00010002);
static_assert(CpuCorrectedMachineCheck == 0x0001100B);
static_assert(CpuUncorrectedMachineCheck == 0x0001100C);
static_assert(CpuMpStartupFailed == 0x00010000);

// DisableCause of an AP that did not finish its start-up in time (the Framework MP services'
// "failed to start" cause); a self-test failure is DisableCauseSelfTestFailure (mp_system_data.h).
constexpr UINT32 DisableCauseFailedToStart = 0x10;

// Extended-data payload sizes.
constexpr UINT16 StatusCodeDataHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
constexpr UINT16 MicrocodeRevisionDataSize = 4;       // refused load: the patch's revision
constexpr UINT16 MicrocodeDroppedPatchDataSize = 12;  // dropped patch: revision, offer, cause
constexpr UINT16 MicrocodeChecksumFailedDataSize = 8; // running revision, cause
constexpr UINT16 DisableCauseDataSize = 8;
constexpr UINT16 ExceptionContextDataSize = 856;
// The exception data after its 20-byte header: 4 bytes of padding, then the context.
constexpr UINT16 ExceptionReportDataSize = 4 + ExceptionContextDataSize;
constexpr UINT16 S3MsrTableFullDataSize = 12;
constexpr UINT16 SettingIgnoredDataSize = 4; // the setting's PlatformCpuInfo offset
constexpr UINT16 MachineCheckDataSize = 28;  // bank (32-bit), status, address, misc (64-bit)
