// The status word of the identification record, from the processor's state and disable cause in
// MpSystemData and the BSP's number.
#include <gtest/gtest.h>

#include <vector>

#include "driver/mp/mp_system_data.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr size_t kMpSystemDataSize = 37886;

// A MpSystemData image of its own for the test, in place of the one inside the S3 data area.
class ProcessorStatus : public testing::Test {
protected:
  void SetUp() override { MpSystemData = data_.data(); }
  void TearDown() override { MpSystemData = nullptr; }

  void Put32(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; i++) {
      data_[offset + i] = uint8_t(value >> (8 * i));
    }
  }
  void Disable(uint64_t processor, uint32_t cause) {
    Put32(MpCpuDataOffset + processor * CpuDataBlockSize + CpuDataStateOffset, CpuStateDisabled);
    Put32(MpDisableCauseOffset + processor * 4, cause);
  }

  std::vector<uint8_t> data_ = std::vector<uint8_t>(kMpSystemDataSize, 0);
};

TEST_F(ProcessorStatus, DisableCausesMapToTheStatusField) {
  struct Case {
    uint32_t cause, status;
  };
  const Case cases[] = {{0x80, 0x142}, {0x100, 0x142}, {0x20, 0x143}, {1, 0x143},    {2, 0x143},
                        {4, 0x143},    {8, 0x143},     {0, 0x147},    {0x40, 0x147}, {3, 0x147}};
  for (const Case& c : cases) {
    Disable(5, c.cause);
    EXPECT_EQ(GetProcessorStatus(5), c.status) << "cause " << c.cause;
  }
}

TEST_F(ProcessorStatus, BitNineFollowsTheBspNumber) {
  Disable(0, 4);
  Disable(3, 4);
  EXPECT_EQ(GetProcessorStatus(0), 0x343u);
  EXPECT_EQ(GetProcessorStatus(3), 0x143u);
  EXPECT_EQ(GetProcessorStatus(1), 0x141u);
  Put32(MpBspNumberOffset, 3); // after a BSP switch
  EXPECT_EQ(GetProcessorStatus(0), 0x143u);
  EXPECT_EQ(GetProcessorStatus(3), 0x343u);
}

TEST_F(ProcessorStatus, OnlyTheDisabledStateUsesTheCause) {
  Put32(MpDisableCauseOffset + 2 * 4, 0x80);
  for (uint32_t state : {0u, 1u, 2u, 3u, 4u}) {
    Put32(MpCpuDataOffset + 2 * CpuDataBlockSize + CpuDataStateOffset, state);
    EXPECT_EQ(GetProcessorStatus(2), 0x141u) << "state " << state;
  }
}

TEST_F(ProcessorStatus, NumbersWithoutABlockReadNothingPastTheRecord) {
  // Where a 65th block's state and cause would lie, the disable causes and the S3 tables are.
  Put32(MpCpuDataOffset + 64 * CpuDataBlockSize + CpuDataStateOffset, CpuStateDisabled);
  Put32(MpDisableCauseOffset + 64 * 4, 0x80);
  EXPECT_EQ(GetProcessorStatus(64), 0x141u);
  EXPECT_EQ(GetProcessorStatus(~0ull), 0x141u);
}

} // namespace
