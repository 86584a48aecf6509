// The platform's records for the driver as the platform lays them out: the platform CPU protocol's
// interface record (the offsets of its functions, and the 56-byte record its processor-record
// function fills) and the size of PlatformCpuInfo. Declared here on their own and not taken from
// the driver's headers, so that a driver that reads a slot or a field at another offset gets
// another value and a test fails. Nothing from driver/ may be included here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// The functions of the record; the n-th 8-byte slot lies at 8 × (n − 1). The bytes between them
// and up to the record's end are the platform's settings, which a scenario places by offset.
constexpr uint32_t kPlatformStallOffset = 0x08;
constexpr uint32_t kPlatformNextMicrocodePatchOffset = 0x10;
constexpr uint32_t kPlatformGetMpValuesOffset = 0x18;
constexpr uint32_t kPlatformProcessorCountsOffset = 0x28;
constexpr uint32_t kPlatformProcessorRecordValuesOffset = 0x30;
constexpr uint32_t kPlatformCpuProtocolSize = 0xA8;

// The in/out record of the processor-record function: the driver gives the APIC ID and its string
// pack's handle, the platform answers the values of processor record types 15, 18, 19, 20, 22, 23.
struct __attribute__((packed)) PlatformProcessorValues {
  uint64_t ApicId; // in
  uint8_t Unused08[4];
  uint32_t SocketType; // out: record type 15
  uint8_t Unused10[2];
  uint8_t MaxCoreFrequency[4]; // out: record type 18
  uint8_t MaxFsbFrequency[4];  // out: record type 20
  uint8_t Unused1A[6];
  uint64_t CoreFrequencyList; // out: record type 22
  uint64_t FsbFrequencyList;  // out: record type 23
  uint16_t AssetTag;          // out: record type 19, a string token under StringPackHandle
  uint16_t StringPackHandle;  // in
  uint8_t Unused34[4];
};
static_assert(sizeof(PlatformProcessorValues) == 56);
static_assert(offsetof(PlatformProcessorValues, ApicId) == 0x00);
static_assert(offsetof(PlatformProcessorValues, SocketType) == 0x0C);
static_assert(offsetof(PlatformProcessorValues, MaxCoreFrequency) == 0x12);
static_assert(offsetof(PlatformProcessorValues, MaxFsbFrequency) == 0x16);
static_assert(offsetof(PlatformProcessorValues, CoreFrequencyList) == 0x20);
static_assert(offsetof(PlatformProcessorValues, FsbFrequencyList) == 0x28);
static_assert(offsetof(PlatformProcessorValues, AssetTag) == 0x30);
static_assert(offsetof(PlatformProcessorValues, StringPackHandle) == 0x32);

// PlatformCpuInfo, the platform's 272-byte configuration record, which it leaves in a variable or
// a GUID HOB; 72 cache descriptor bytes start at 0x6C (the fields: platform_record_builder.cpp).
constexpr uint64_t kPlatformCpuInfoSize = 272;
constexpr uint64_t kPlatformCacheDescriptorCount = 72;

} // namespace sim
