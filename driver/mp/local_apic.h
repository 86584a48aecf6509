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

// The APIC ID; Base and Version are written only when given. In xAPIC mode a globally disabled
// APIC is enabled first, because its registers cannot be read otherwise.
UINT32 GetLocalApicInfo(UINT64* Base, UINT32* Version);
