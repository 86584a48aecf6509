// The processor's checks of a segment load in 64-bit mode at privilege level 0: which selectors
// each kind of load takes, and the fault and error code of those it refuses.
#include <gtest/gtest.h>

#include "driver/arch/descriptor_tables.h"
#include "sim/machine/segment_loads.h"

namespace {

using sim::SegmentLoad;

// A GDT with one descriptor of each kind the checks tell apart.
constexpr uint64_t kLongModeCode = 0x00AF9A000000FFFF;
constexpr uint64_t kCompatibilityCode = 0x00CF9A000000FFFF;
constexpr uint64_t kData = 0x00CF92000000FFFF;
constexpr uint64_t kReadOnlyData = 0x00CF90000000FFFF;
constexpr uint64_t kExecuteOnlyCode = 0x00AF98000000FFFF;
constexpr uint64_t kAbsentCode64 = 0x00AF1A000000FFFF;
constexpr uint64_t kAbsentData = 0x00CF12000000FFFF;
constexpr uint64_t kUserData = 0x00CFF2000000FFFF;   // DPL 3
constexpr uint64_t kUserCode64 = 0x00AFFA000000FFFF; // DPL 3
constexpr uint64_t kCode64WithD = 0x00EF9A000000FFFF;
constexpr uint64_t kConformingCode64 = 0x00AF9E000000FFFF;
const std::vector<uint64_t> kGdt = {
    0,
    kLongModeCode,
    kCompatibilityCode,
    kData,
    kReadOnlyData,
    kExecuteOnlyCode,
    kAbsentCode64,
    kAbsentData,
    kUserData,
    kUserCode64,
    kCode64WithD,
    kConformingCode64,
};
constexpr uint16_t kSelCode64 = 0x08, kSelCode32 = 0x10, kSelData = 0x18, kSelReadOnly = 0x20,
                   kSelExecuteOnly = 0x28, kSelAbsentCode = 0x30, kSelAbsentData = 0x38,
                   kSelUserData = 0x40, kSelUserCode = 0x48, kSelCodeWithD = 0x50,
                   kSelConforming = 0x58, kSelPastLimit = 0x60;

struct Case {
  SegmentLoad load;
  uint16_t selector;
  // 0: the load takes place; 1: no fault, but the driver cannot go on; else the vector.
  int outcome;
  uint16_t error_code = 0;
};
constexpr int kLoads = 0, kCannotContinue = 1, kGp = 13, kNp = 11, kSs = 12;

std::string Name(const Case& c) {
  const char* loads[] = {"data", "stack", "code return", "gate code"};
  return std::string(loads[int(c.load)]) + " selector " + std::to_string(c.selector);
}

TEST(SegmentLoads, EachKindOfLoadTakesWhatTheProcessorTakes) {
  const Case cases[] = {
      // MOV to DS, ES, FS, GS: null, data and readable code load.
      {SegmentLoad::kData, 0, kLoads},
      {SegmentLoad::kData, 3, kLoads},
      {SegmentLoad::kData, kSelData, kLoads},
      {SegmentLoad::kData, kSelReadOnly, kLoads},
      {SegmentLoad::kData, kSelCode64, kLoads},
      {SegmentLoad::kData, kSelUserData | 3, kLoads},
      {SegmentLoad::kData, kSelExecuteOnly, kGp, kSelExecuteOnly},
      {SegmentLoad::kData, kSelData | 3, kGp, kSelData}, // RPL 3 above DPL 0
      {SegmentLoad::kData, kSelAbsentData, kNp, kSelAbsentData},
      {SegmentLoad::kData, kSelPastLimit, kGp, kSelPastLimit},
      {SegmentLoad::kData, kSelData | 4, kGp, kSelData | 4}, // the LDT
      // MOV to SS: writable data of DPL 0 and RPL 0, or null with RPL 0.
      {SegmentLoad::kStack, 0, kLoads},
      {SegmentLoad::kStack, kSelData, kLoads},
      {SegmentLoad::kStack, 3, kGp, 0},
      {SegmentLoad::kStack, kSelReadOnly, kGp, kSelReadOnly},
      {SegmentLoad::kStack, kSelCode64, kGp, kSelCode64},
      {SegmentLoad::kStack, kSelUserData, kGp, kSelUserData},
      {SegmentLoad::kStack, kSelData | 3, kGp, kSelData},
      {SegmentLoad::kStack, kSelAbsentData, kSs, kSelAbsentData},
      {SegmentLoad::kStack, kSelPastLimit, kGp, kSelPastLimit},
      // Far return or IRETQ to privilege level 0: 64-bit code.
      {SegmentLoad::kCodeReturn, kSelCode64, kLoads},
      {SegmentLoad::kCodeReturn, kSelConforming, kLoads},
      {SegmentLoad::kCodeReturn, 0, kGp, 0},
      {SegmentLoad::kCodeReturn, kSelData, kGp, kSelData},
      {SegmentLoad::kCodeReturn, kSelUserCode, kGp, kSelUserCode},
      {SegmentLoad::kCodeReturn, kSelAbsentCode, kNp, kSelAbsentCode},
      {SegmentLoad::kCodeReturn, kSelCodeWithD, kGp, kSelCodeWithD},
      {SegmentLoad::kCodeReturn, kSelCode32, kCannotContinue},
      {SegmentLoad::kCodeReturn, kSelUserCode | 3, kCannotContinue},
      // The code segment of an interrupt gate: present 64-bit code that level 0 may enter.
      {SegmentLoad::kGateCode, kSelCode64, kLoads},
      {SegmentLoad::kGateCode, kSelCode64 | 3, kLoads}, // the gate's RPL is ignored
      {SegmentLoad::kGateCode, 0, kGp, 0},
      {SegmentLoad::kGateCode, kSelData, kGp, kSelData},
      {SegmentLoad::kGateCode, kSelCode32, kGp, kSelCode32},
      {SegmentLoad::kGateCode, kSelUserCode, kGp, kSelUserCode},
      {SegmentLoad::kGateCode, kSelAbsentCode, kNp, kSelAbsentCode},
      {SegmentLoad::kGateCode, kSelPastLimit, kGp, kSelPastLimit},
  };
  for (const Case& c : cases) {
    std::optional<sim::SegmentFault> fault = sim::SegmentLoadFault(kGdt, c.load, c.selector);
    if (c.outcome == kLoads) {
      EXPECT_FALSE(fault) << Name(c) << ": " << fault->what;
      continue;
    }
    ASSERT_TRUE(fault) << Name(c);
    EXPECT_FALSE(fault->what.empty()) << Name(c);
    if (c.outcome == kCannotContinue) {
      EXPECT_TRUE(fault->cannot_continue) << Name(c);
      continue;
    }
    EXPECT_FALSE(fault->cannot_continue) << Name(c);
    EXPECT_EQ(fault->vector, c.outcome) << Name(c);
    EXPECT_EQ(fault->error_code, c.error_code) << Name(c);
  }
}

// The register form reads the loaded GDT, the driver's own included, which the host build keeps
// outside simulated memory.
TEST(SegmentLoads, TheDriversGdtIsReadThroughItsRegisterImage) {
  EXPECT_FALSE(sim::SegmentLoadFault(GdtRegisterImage, SegmentLoad::kCodeReturn, 0x38));
  EXPECT_FALSE(sim::SegmentLoadFault(GdtRegisterImage, SegmentLoad::kStack, 0x30));
  std::optional<sim::SegmentFault> fault =
      sim::SegmentLoadFault(GdtRegisterImage, SegmentLoad::kGateCode, 0x08);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->vector, 13);
  EXPECT_EQ(fault->error_code, 0x08);
  fault = sim::SegmentLoadFault(GdtRegisterImage, SegmentLoad::kData, 0x48);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->error_code, 0x48) << "past the limit 0x47";
}

} // namespace
