// The MP data model as stored bytes: fields written through the driver's records and helpers land
// at the offsets the S3 resume path reads, and nothing is written for a processor without a block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "driver/mp/mp_system_data.h"
#include "driver/platform/platform_cpu_protocol.h"

namespace {

// The driver's helpers find the record through the global MpSystemData, which SetUp points at a
// zeroed byte buffer. Tests then go in through the helpers and check raw bytes, or plant raw bytes
// and read them through the helpers.
class MpDataModel : public ::testing::Test {
protected:
  void SetUp() override { MpSystemData = bytes_.data(); }
  void TearDown() override {
    // Both globals outlive the fixture, so they are cleared before the buffers they point to can
    // be used by a later test.
    MpSystemData = nullptr;
    PlatformCpuProtocol = nullptr;
  }
  // Copies up to 8 bytes into the low end of a zeroed value, which gives the number on a
  // little-endian host. memcpy is needed because many fields, such as the one at 0xE5, are not
  // aligned.
  uint64_t At(size_t offset, size_t width) const {
    uint64_t value = 0;
    std::memcpy(&value, &bytes_[offset], width);
    return value;
  }
  // Exactly the record's size, so that a write past it is caught by the address sanitizer.
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(37886, 0);
};

struct FieldCase {
  const char* name;
  size_t offset;
  size_t width;
  std::function<void(MpSystemDataRecord&, uint64_t)> write;
};

TEST_F(MpDataModel, FieldsWrittenThroughTheRecordLandAtTheirOffsets) {
  // Processor blocks start at 0xED and are 320 bytes each, so block 2 starts at 0xED + 640. The 64
  // blocks end at 0x50ED, where the 4-byte disable causes begin, and 64 of those end at 0x51ED.
  // The last case, 0x93FD, is the final byte of the 37886-byte record.
  const FieldCase cases[] = {
      {"NumberOfCpus", 0x2C, 8, [](auto& r, uint64_t v) { r.NumberOfCpus = v; }},
      {"MaximumNumberOfCpus", 0x34, 8, [](auto& r, uint64_t v) { r.MaximumNumberOfCpus = v; }},
      {"CpuArchProtocol", 0x8C, 8, [](auto& r, uint64_t v) { r.CpuArchProtocol = v; }},
      {"BistListSize", 0xBC, 8, [](auto& r, uint64_t v) { r.BistListSize = v; }},
      {"PendingSingleThread", 0xE4, 1, [](auto& r, uint64_t v) { r.PendingSingleThread = v; }},
      {"PendingProcessorNumber", 0xE5, 8,
       [](auto& r, uint64_t v) { r.PendingProcessorNumber = v; }},
      {"block 1 ApicId", 0xED + 320 + 0x00, 4,
       [](auto& r, uint64_t v) { r.CpuData[1].ApicId = v; }},
      {"block 2 Procedure", 0xED + 640 + 0x08, 8,
       [](auto& r, uint64_t v) { r.CpuData[2].Procedure = v; }},
      {"block 3 ProcedureLock", 0xED + 960 + 0x19, 1,
       [](auto& r, uint64_t v) { r.CpuData[3].ProcedureLock = v; }},
      {"block 5 Health", 0xED + 1600 + 0x1C, 4,
       [](auto& r, uint64_t v) { r.CpuData[5].HealthFlags = v; }},
      {"block 6 SecondaryThread", 0xED + 1920 + 0x20, 1,
       [](auto& r, uint64_t v) { r.CpuData[6].SecondaryThread = v; }},
      {"block 7 MicrocodeRevision", 0xED + 2240 + 0x48, 4,
       [](auto& r, uint64_t v) { r.CpuData[7].MicrocodeRevision = v; }},
      {"block 8 Location thread", 0xED + 2560 + 0x4C + 12, 4,
       [](auto& r, uint64_t v) { r.CpuData[8].Location[3] = v; }},
      {"DisableCause 63", 0x50ED + 4 * 63, 4, [](auto& r, uint64_t v) { r.DisableCause[63] = v; }},
      {"S3MsrTableLock", 0x51ED, 1, [](auto& r, uint64_t v) { r.S3MsrTableLock = v; }},
      {"S3MsrTableCount", 0x51EE, 4, [](auto& r, uint64_t v) { r.S3MsrTableCount = v; }},
      {"S3MtrrTableAddress", 0x51F2 + 4, 4,
       [](auto& r, uint64_t v) { r.TableDirectory.S3MtrrTableAddress = v; }},
      {"VirtualWireMode", 0x51F2 + 8, 4,
       [](auto& r, uint64_t v) { r.TableDirectory.VirtualWireMode = v; }},
      {"last MTRR table byte", 0x93FD, 1, [](auto& r, uint64_t v) { r.S3MtrrTable[511] = v; }},
  };
  for (const FieldCase& c : cases) {
    // Bytes left by the previous case would be counted as stray writes below.
    std::fill(bytes_.begin(), bytes_.end(), 0);
    // Keeps the top bytes of the pattern: width 4 gives 0xF1E2D3C4, width 1 gives 0xF1. No byte of
    // the pattern is zero, so the number of nonzero bytes must equal the width exactly. Width must
    // be 1 to 8, as 0 would shift by 64.
    const uint64_t value = 0xF1E2D3C4B5A69788ull >> (64 - 8 * c.width);
    c.write(*MpRecord(), value);
    EXPECT_EQ(At(c.offset, c.width), value) << c.name;
    size_t nonzero = std::count_if(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b != 0; });
    EXPECT_EQ(nonzero, c.width) << c.name << ": bytes written outside the field";
  }
}

TEST_F(MpDataModel, SharedReadsAndStateWritesUseTheStoredOffsets) {
  // 63 is the last processor with a block, so a wrong block size shows up here multiplied by 63.
  SetCpuDataState(63, CpuStateBusy);
  EXPECT_EQ(At(0xED + 63 * 320 + 0x5C, 4), CpuStateBusy);
  EXPECT_EQ(At(0xED + 63 * 320 + 0x18, 1), 0u) << "StateLock released";
  EXPECT_EQ(CpuDataState(63), CpuStateBusy);

  uint32_t cause = 4;
  std::memcpy(&bytes_[0x50ED + 4 * 9], &cause, 4);
  EXPECT_EQ(CpuDisableCause(9), 4u);
  // All eight bytes differ, so a read that is too narrow or shifted gives another number.
  uint64_t bsp = 0x0102030405060708ull;
  std::memcpy(&bytes_[0xAC], &bsp, 8);
  EXPECT_EQ(MpBspNumber(), bsp);
}

TEST_F(MpDataModel, ProcessorWithoutABlockIsNeverWrittenAndReadsIdle) {
  std::vector<uint8_t> before = bytes_;
  // 64 is the first number past the blocks. With ~0 the offset calculation would wrap round to an
  // address before block 0, so the range has to be checked on the number itself, before any
  // address is formed.
  for (uint64_t number : {64ull, 65ull, ~0ull}) {
    SetCpuDataState(number, CpuStateDisabled);
    EXPECT_EQ(CpuDataOf(number), nullptr);
    EXPECT_EQ(CpuDataState(number), CpuStateIdle);
    EXPECT_EQ(CpuDisableCause(number), 0u);
  }
  EXPECT_EQ(bytes_, before);
  // Block 63 ends where the disable causes begin.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(CpuDataOf(63) + 1), &bytes_[0x50ED]);
}

TEST_F(MpDataModel, NoRecordReadsAsAnEnabledMachineWithProcessorZeroTheBsp) {
  // Undoes what SetUp did: the helpers look at the global on each call, so from here on they see
  // no record.
  MpSystemData = nullptr;
  EXPECT_EQ(MpRecord(), nullptr);
  EXPECT_EQ(CpuDataOf(0), nullptr);
  EXPECT_EQ(CpuDataState(0), CpuStateIdle);
  EXPECT_EQ(MpBspNumber(), 0u);
  SetCpuDataState(0, CpuStateDisabled); // nothing to write, and no fault
}

TEST_F(MpDataModel, SettingBytesAreCopiedFromTheirProtocolOffsets) {
  // Every protocol byte holds its own offset + 0x40, so each copy names its source.
  std::vector<uint8_t> protocol(PlatformCpuProtocolSize);
  for (size_t offset = 0; offset < protocol.size(); ++offset) {
    // The added 0x40 makes the byte at offset 0 nonzero, so its copy to record offset 0x20 can be
    // told from a byte never written.
    protocol[offset] = uint8_t(offset + 0x40);
  }
  // The top bit is set, so a sign-extending copy would give 0xFFFFFFFF89ABCDEF and fail the 8-byte
  // check.
  uint32_t wide = 0x89ABCDEF;
  std::memcpy(&protocol[0x60], &wide, 4);
  PlatformCpuProtocol = protocol.data();
  CopySettingBytes(MpRecord());

  // Pairs are record offset, then protocol offset. The gap from 0x22 to 0x29 is the widened dword,
  // checked separately.
  const std::pair<size_t, size_t> expected[] = {
      {0x03, 0x21}, {0x04, 0x20}, {0x06, 0x70}, {0x07, 0x74}, {0x08, 0x5C}, {0x0A, 0x68},
      {0x0B, 0x69}, {0x0C, 0x75}, {0x0D, 0x7E}, {0x0E, 0x7F}, {0x0F, 0x6B}, {0x10, 0x78},
      {0x11, 0x80}, {0x12, 0x81}, {0x13, 0x82}, {0x14, 0x79}, {0x15, 0x7A}, {0x16, 0x7B},
      {0x17, 0x7C}, {0x18, 0x7D}, {0x19, 0x6C}, {0x1A, 0x6D}, {0x1B, 0x6E}, {0x1C, 0x83},
      {0x1D, 0x6F}, {0x1E, 0x71}, {0x1F, 0x72}, {0x20, 0x00}, {0x21, 0x6A}, {0x2A, 0x9C},
      {0x2B, 0x9D}};
  for (auto [record, source] : expected) {
    EXPECT_EQ(bytes_[record], protocol[source]) << "record offset " << record;
  }
  EXPECT_EQ(At(0x22, 8), 0x89ABCDEFull) << "zero-extended into 8 bytes";
  // Offsets 0x00, 0x05 and 0x09 are missing from the table because the copy must leave them
  // untouched.
  EXPECT_EQ(bytes_[0x05], 0);
  EXPECT_EQ(bytes_[0x09], 0);
  EXPECT_EQ(bytes_[0x00], 0);
  EXPECT_EQ(At(0x2C, 8), 0u) << "nothing past the settings";
}

} // namespace
