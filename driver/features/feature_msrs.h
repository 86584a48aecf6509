// The MSRs and bits the feature programming reads and writes.
#pragma once

#include "driver/uefi/base_types.h"

constexpr UINT32 FeatureControlMsr = 0x3A;
constexpr UINT64 FeatureControlLocked = 1ull << 0;
constexpr UINT64 FeatureControlVmxInSmx = 1ull << 1;
constexpr UINT64 FeatureControlVmxOutsideSmx = 1ull << 2;
constexpr UINT64 FeatureControlSenterBits = 0xFF00; // bits 8-15
constexpr UINT64 FeatureControlLockFeatureBits = FeatureControlVmxInSmx | FeatureControlSenterBits;

constexpr UINT32 MiscEnableMsr = 0x1A0;
constexpr UINT64 MiscEnableBit0 = 1ull << 0;
constexpr UINT64 MiscEnableBit3 = 1ull << 3;
constexpr UINT64 MiscEnableThirdLevelCacheDisable = 1ull << 6; // family 0x0F only
constexpr UINT64 MiscEnableBit16 = 1ull << 16;
constexpr UINT64 MiscEnableBit17 = 1ull << 17;
constexpr UINT64 MiscEnableBit18 = 1ull << 18;
constexpr UINT64 MiscEnableBit20 = 1ull << 20;
constexpr UINT64 MiscEnableBit22 = 1ull << 22;
constexpr UINT64 MiscEnableBit23 = 1ull << 23;
constexpr UINT64 MiscEnableBit25 = 1ull << 25;
constexpr UINT64 MiscEnableBit34 = 1ull << 34;

constexpr UINT32 PowerManagementMsr = 0x1AA;
constexpr UINT64 PowerManagementBit21 = 1ull << 21;

constexpr UINT32 MachineCheckCapabilityMsr = 0x179;
constexpr UINT64 MachineCheckBankCountMask = 0xFF;
constexpr UINT32 MachineCheckBank0ControlMsr = 0x400;
constexpr UINT32 MachineCheckBank0StatusMsr = 0x401;
constexpr UINT32 MachineCheckBank0AddressMsr = 0x402;
constexpr UINT32 MachineCheckBank0MiscMsr = 0x403;
// MCG_CAP bit 8: IA32_MCG_CTL (0x17B) exists.
constexpr UINT64 MachineCheckGlobalControlPresent = 1ull << 8;
constexpr UINT32 MachineCheckGlobalControlMsr = 0x17B;
// MCi_STATUS: valid (63), uncorrected (61), MISC valid (59), ADDR valid (58).
constexpr UINT64 MachineCheckStatusValid = 1ull << 63;
constexpr UINT64 MachineCheckStatusUncorrected = 1ull << 61;
constexpr UINT64 MachineCheckStatusMiscValid = 1ull << 59;
constexpr UINT64 MachineCheckStatusAddressValid = 1ull << 58;
// The first family 6 model whose bank 0 control software writes.
constexpr UINT32 FirstModelWritingBankZeroControl = 0x1A;
constexpr UINT32 MachineCheckBankStride = 4;
// CPUID leaf 1 EDX: machine-check exception and architecture.
constexpr UINT32 CpuidMachineCheckException = 1u << 7;
constexpr UINT32 CpuidMachineCheckArchitecture = 1u << 14;
// CPUID leaf 1 ECX: MONITOR, VMX, SMX, EIST, xTPR update control, x2APIC.
constexpr UINT32 CpuidMonitor = 1u << 3;
constexpr UINT32 CpuidVmx = 1u << 5;
constexpr UINT32 CpuidSmx = 1u << 6;
constexpr UINT32 CpuidEist = 1u << 7;
constexpr UINT32 CpuidXtpr = 1u << 14;
constexpr UINT32 CpuidX2Apic = 1u << 21;
// CPUID leaf 0x80000001 EDX: execute disable.
constexpr UINT32 CpuidExtendedFeatures = 0x80000001;
constexpr UINT32 CpuidExecuteDisable = 1u << 20;
// Bit 22 of MSR 0x1A0 exists where the highest standard leaf is above 2; bit 6 on family 0x0F.
constexpr UINT32 CpuidLimitedHighestLeaf = 2;
constexpr UINT32 CpuidFamilyNetBurst = 0x0F;

constexpr UINT32 CStateConfigMsr = 0xE2;
constexpr UINT64 CStateLimitBits = 0x7;
constexpr UINT64 CStateBits4To6 = 0x70;
constexpr UINT64 CStateBit7 = 1ull << 7;
constexpr UINT64 CStateBit10 = 1ull << 10;
constexpr UINT64 CStateConfigLocked = 1ull << 15;
constexpr UINT32 CStateIoBaseMsr = 0xE4;
constexpr UINT32 CStateIoBaseAddend = 0x20000;
// PlatformCpuInfo VariantCode of the processors whose bits 4-6 and 7 of MSR 0xE2 are also set.
constexpr UINT32 CStateVariantCode = 9;
