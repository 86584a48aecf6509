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
static_assert(CpuCountBeyondSupported == 0x00010002);
static_assert(CpuMpStartupFailed == 0x00010000);

// DisableCause of an AP that did not finish its start-up in time (the Framework MP services'
// "failed to start" cause); a self-test failure is DisableCauseSelfTestFailure (mp_system_data.h).
constexpr UINT32 DisableCauseFailedToStart = 0x10;

// Extended-data payload sizes.
constexpr UINT16 StatusCodeDataHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
constexpr UINT16 MicrocodeRevisionDataSize = 4;      // refused load: the patch's revision
constexpr UINT16 MicrocodeDroppedPatchDataSize = 12; // dropped patch: revision, offer, cause
constexpr UINT16 DisableCauseDataSize = 8;
constexpr UINT16 ExceptionContextDataSize = 856;
constexpr UINT16 S3MsrTableFullDataSize = 12;
