// The simulator's own definitions of the formats it reads as the driver's peer (the processors
// reading the wake-up buffer, the S3 resume path, the SMM side, the platform) against the agreed
// values. The simulator takes none of these from the driver's headers; this checks its reading of
// the formats, as the driver's test checks the driver's.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "sim/firmware/platform_cpu_format.h"
#include "sim/firmware/smram_hand_off_format.h"
#include "sim/machine/s3_area_format.h"
#include "sim/machine/wake_up_buffer_format.h"
#include "sim/scenario/platform_record_builder.h"
#include "tests/support/published_interfaces.h"

// The simulator's type for each agreed format.
namespace simulator_formats {

using WakeUpBuffer = sim::WakeUpBufferLayout;
using S3CpuStructure = sim::S3CpuStructureLayout;
using S3CpuDataArea = sim::S3CpuDataAreaLayout;
using SmramCpuDataHeader = sim::HandOffHeader;
using SmramCpuNvs = sim::HandOffVariable;
using PlatformProcessorRecord = sim::PlatformProcessorValues;

#define EXPECT_SIMULATOR_OFFSET(Format, Member, Offset)                                            \
  EXPECT_EQ(offsetof(Format, Member), std::size_t(Offset)) << #Format "." #Member;
#define EXPECT_SIMULATOR_FORMAT_SIZE(Format, Size)                                                 \
  EXPECT_EQ(sizeof(Format), std::size_t(Size)) << #Format;
#define EXPECT_SIMULATOR_PLATFORM_FUNCTION(Function, Expected)                                     \
  EXPECT_EQ(sim::kPlatform##Function##Offset, std::size_t(Expected)) << #Function;
#define EXPECT_SIMULATOR_PLATFORM_CPU_INFO_FIELD(Field, Offset, Width)                             \
  EXPECT_EQ(FieldNamed(#Field).offset, std::size_t(Offset)) << #Field;                             \
  EXPECT_EQ(FieldNamed(#Field).width, std::size_t(Width)) << #Field;

// The SMM side declares one GUID of its own, the hand-off buffer's.
#define EXPECT_SIMULATOR_SMRAM_GUID(Name, Value)                                                   \
  if (std::string(#Name) == "SmramCpuDataGuid") {                                                  \
    EXPECT_EQ(test::GuidText(sim::kSmramCpuDataGuid), Value);                                      \
    guids++;                                                                                       \
  }

sim::PlatformCpuInfoField FieldNamed(const std::string& name) {
  for (const sim::PlatformCpuInfoField& field : sim::PlatformCpuInfoFields()) {
    if (name == field.name) {
      return field;
    }
  }
  ADD_FAILURE() << "the simulator's PlatformCpuInfo has no field " << name;
  return {"", 0, 0};
}

TEST(SimulatorDefinitions,
     EveryAgreedFormatHasItsAgreedLayout){AGREED_FORMAT_MEMBERS(EXPECT_SIMULATOR_OFFSET)
                                              AGREED_FORMAT_SIZES(EXPECT_SIMULATOR_FORMAT_SIZE)}

TEST(SimulatorDefinitions, TheSmmSidesGuidHasItsPublishedValue) {
  int guids = 0;
  PUBLISHED_GUIDS_OF_BOTH(EXPECT_SIMULATOR_SMRAM_GUID)
  EXPECT_EQ(guids, 1);
}

TEST(SimulatorDefinitions, PlatformRecordsHaveTheirAgreedLayout) {
  AGREED_PLATFORM_CPU_FUNCTIONS(EXPECT_SIMULATOR_PLATFORM_FUNCTION)
  EXPECT_EQ(sim::kPlatformCpuProtocolSize, std::size_t(AGREED_PLATFORM_CPU_PROTOCOL_SIZE));
  AGREED_PLATFORM_CPU_INFO_FIELDS(EXPECT_SIMULATOR_PLATFORM_CPU_INFO_FIELD)
  EXPECT_EQ(sim::PlatformCpuInfoFields().size(), std::size_t(25))
      << "fields the list does not name";
  EXPECT_EQ(sim::kPlatformCpuInfoSize, std::size_t(AGREED_PLATFORM_CPU_INFO_SIZE));
}

} // namespace simulator_formats
