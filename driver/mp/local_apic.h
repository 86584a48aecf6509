// The calling processor's local APIC: its mode, identity and version. Each operation decides the
// mode anew from the APIC base MSR, since feature programming may switch a processor to x2APIC
// mode.
#pragma once

#include "driver/uefi/base_types.h"

constexpr UINT32 ApicBaseMsr = 0x1B;
constexpr UINT64 ApicBaseBsp = 1ull << 8;
constexpr UINT64 ApicBaseX2ApicMode = 1ull << 10;
constexpr UINT64 ApicBaseGlobalEnable = 1ull << 11;
constexpr UINT64 ApicBaseAddressMask = 0xFFFFFF000ull;

constexpr UINT32 X2ApicIdMsr = 0x802;
constexpr UINT32 X2ApicVersionMsr = 0x803;
constexpr UINT64 XApicIdRegister = 0x20;
constexpr UINT64 XApicVersionRegister = 0x30;

// TRUE when the APIC is globally enabled and in x2APIC mode.
BOOLEAN IsX2ApicEnabled();

// TRUE when the calling processor holds the BSP flag. Code that may run on an AP asks this before
// it calls a firmware service, since those belong to the BSP. While SwitchBSP exchanges the roles
// no processor holds the flag, and both then keep off the services.
BOOLEAN RunningOnBsp();

// The APIC ID; Base and Version are written only when given. In xAPIC mode a globally disabled
// APIC is enabled first, because its registers cannot be read otherwise.
UINT32 GetLocalApicInfo(UINT64* Base, UINT32* Version);

// The APIC ID the start-up code indexes ApTable with: the 32-bit x2APIC ID of CPUID leaf 0xB where
// the processor has that leaf (the highest standard leaf reaches it and sub-leaf 0 has a level
// type), else the 8-bit initial APIC ID of leaf 1 (EBX bits 31-24).
UINT32 StartupApicId();

// Registers by x2APIC MSR number; the xAPIC offset from the APIC base is given beside each.
constexpr UINT32 X2ApicSpuriousVectorMsr = 0x80F; // xAPIC 0xF0
constexpr UINT32 X2ApicIcrMsr = 0x830;            // xAPIC 0x300 low, 0x310 high
constexpr UINT32 X2ApicLint0Msr = 0x835;          // xAPIC 0x350
constexpr UINT32 X2ApicLint1Msr = 0x836;          // xAPIC 0x360
constexpr UINT64 XApicSpuriousVectorRegister = 0xF0;
constexpr UINT64 XApicIcrLowRegister = 0x300;
constexpr UINT64 XApicIcrHighOffset = 0x10; // from the low half
constexpr UINT64 XApicLint0Register = 0x350;
constexpr UINT64 XApicLint1Register = 0x360;

// IPI shorthands of SendApicIpi, delivery modes and ICR bits.
constexpr UINT32 ApicNoShorthand = 0;
constexpr UINT32 ApicAllIncludingSelf = 1;
constexpr UINT32 ApicAllExcludingSelf = 2;
constexpr UINT32 ApicDeliveryModeFixed = 0;
constexpr UINT32 ApicDeliveryModeLowestPriority = 1;
constexpr UINT32 ApicDeliveryModeInit = 5;
constexpr UINT32 ApicDeliveryModeStartup = 6;
constexpr UINT32 ApicTriggerModeEdge = 0;
constexpr UINT32 ApicTriggerModeLevel = 1;
constexpr UINT32 IcrDeliveryModeShift = 8;
constexpr UINT32 IcrDeliveryPending = 1u << 12;
constexpr UINT32 IcrAssert = 0x4000;
constexpr UINT32 IcrLevelTriggered = 0x8000;
constexpr UINT32 IcrShorthandAllIncludingSelf = 0x80000;
constexpr UINT32 IcrShorthandAllExcludingSelf = 0xC0000;
constexpr UINT32 IcrDefaultDestination = 0x0F000000;
constexpr UINT32 XApicDestinationShift = 24;

// The I/O APIC: a byte-wide index register and a 32-bit data window.
constexpr UINT64 IoApicIndexAddress = 0xFEC00000;
constexpr UINT64 IoApicDataAddress = 0xFEC00010;
constexpr UINT8 IoApicRedirection0Low = 0x10;
constexpr UINT8 IoApicRedirection0High = 0x11;

// The APIC base address from MSR 0x1B.
UINT64 LocalApicBase();
// In x2APIC mode the MSR; otherwise the 32-bit register at Address, zero-extended.
UINT64 ReadApicRegister(BOOLEAN X2Apic, UINT32 Msr, UINT64 Address);
// In xAPIC mode the ICR's high half goes first: writing the low half sends the interrupt.
VOID WriteApicRegister(BOOLEAN X2Apic, UINT32 Msr, UINT64 Address, UINT64 Value);

// EFI_INVALID_PARAMETER for an unknown shorthand (nothing is sent); EFI_NOT_READY when the APIC
// still reports the interrupt pending 10 microseconds after sending it.
EFI_STATUS SendApicIpi(UINT32 Shorthand, UINT32 ApicId, UINT32 Vector, UINT32 DeliveryMode,
                       UINT32 TriggerMode, BOOLEAN Assert);

// Puts the calling processor's APIC into the legacy virtual-wire configuration: ExtINT through
// LINT0 of the BSP, or through I/O APIC pin 0 when the platform's VirtualWireMode is not 0.
VOID ProgramVirtualWireMode(BOOLEAN IsBsp);
