// The driver's own UEFI, PI and Framework definitions against the published values, and its
// definitions of the formats it agrees with its peers against the agreed ones.
#include <gtest/gtest.h>

#include <cstddef>

#include "driver/mp/wake_up_buffer.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/records/subclass_records.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/s3/smram_cpu_data.h"
#include "driver/uefi/boot_services.h"
#include "driver/uefi/dxe_services.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/hob.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "driver/uefi/protocols/data_hub.h"
#include "driver/uefi/protocols/framework_hii.h"
#include "driver/uefi/protocols/generic_memory_test.h"
#include "driver/uefi/protocols/legacy_bios.h"
#include "driver/uefi/protocols/metronome.h"
#include "driver/uefi/protocols/mp_services.h"
#include "driver/uefi/protocols/pei_services.h"
#include "driver/uefi/protocols/smm_access.h"
#include "driver/uefi/protocols/smm_base.h"
#include "driver/uefi/protocols/smm_control.h"
#include "driver/uefi/runtime_services.h"
#include "driver/uefi/status_code.h"
#include "driver/uefi/system_table.h"
#include "tests/support/published_interfaces.h"

namespace {

// Stringizing and literal concatenation label a failure as Structure.Member. The macro ends in its
// own semicolon, so the lists that take it can stand side by side without separators; EXPECT
// rather than ASSERT lets the entries after a mismatch still be checked.
#define EXPECT_DRIVER_OFFSET(Structure, Member, Offset)                                            \
  EXPECT_EQ(offsetof(Structure, Member), std::size_t(Offset)) << #Structure "." #Member;
// Compares the GUID as text, so a mismatch prints both values in readable form.
#define EXPECT_DRIVER_GUID(Name, Value) EXPECT_EQ(test::GuidText(Name), Value) << #Name;

TEST(DriverDefinitions,
     EveryMemberSitsAtItsPublishedOffset){PUBLISHED_MEMBERS_OF_BOTH(EXPECT_DRIVER_OFFSET)
                                              PUBLISHED_MEMBERS_OF_DRIVER(EXPECT_DRIVER_OFFSET)}

TEST(DriverDefinitions, EveryGuidHasItsPublishedValue) {
  PUBLISHED_GUIDS_OF_BOTH(EXPECT_DRIVER_GUID)
  PUBLISHED_GUIDS_OF_DRIVER(EXPECT_DRIVER_GUID)
}

} // namespace

// The driver's type for each agreed format.
namespace driver_formats {

using WakeUpBuffer = ::WakeUpBufferPage;
using S3CpuStructure = ::S3CpuStructure;
using S3CpuDataArea = ::S3CpuDataArea;
using SmramCpuDataHeader = ::SmramCpuDataHeader;
using SmramCpuNvs = ::SmramCpuNvsData;
using PlatformProcessorRecord = ::PlatformProcessorAnswer;

// Format is looked up where the macro expands: inside this namespace WakeUpBuffer means
// ::WakeUpBufferPage, while the message keeps the name WakeUpBuffer.
#define EXPECT_DRIVER_FORMAT_SIZE(Format, Size)                                                    \
  EXPECT_EQ(sizeof(Format), std::size_t(Size)) << #Format;
// Pastes the name into a constant, so Function X reads PlatformXOffset; an entry without such a
// constant stops the build.
#define EXPECT_DRIVER_PLATFORM_FUNCTION(Function, Expected)                                        \
  EXPECT_EQ(Platform##Function##Offset, std::size_t(Expected)) << #Function;
// Width is checked as well because padding can hide a change of type: a 4-byte field cut to 2
// bytes before a 4-aligned one leaves every offset as it was.
#define EXPECT_DRIVER_PLATFORM_CPU_INFO_FIELD(Field, Offset, Width)                                \
  EXPECT_EQ(offsetof(PLATFORM_CPU_INFO, Field), std::size_t(Offset)) << #Field;                    \
  EXPECT_EQ(sizeof(PLATFORM_CPU_INFO::Field), std::size_t(Width)) << #Field;

TEST(DriverDefinitions, EveryAgreedFormatHasItsAgreedLayout){
    // EXPECT_DRIVER_OFFSET works here too, since macros ignore namespaces, but its structure names
    // now resolve through the aliases above.
    AGREED_FORMAT_MEMBERS(EXPECT_DRIVER_OFFSET) AGREED_FORMAT_SIZES(EXPECT_DRIVER_FORMAT_SIZE)}

TEST(DriverDefinitions, PlatformRecordsHaveTheirAgreedLayout) {
  AGREED_PLATFORM_CPU_FUNCTIONS(EXPECT_DRIVER_PLATFORM_FUNCTION)
  EXPECT_EQ(PlatformCpuProtocolSize, std::size_t(AGREED_PLATFORM_CPU_PROTOCOL_SIZE));
  // The total size after the fields catches what they cannot, such as a member added at the end
  // that enlarges the record.
  AGREED_PLATFORM_CPU_INFO_FIELDS(EXPECT_DRIVER_PLATFORM_CPU_INFO_FIELD)
  EXPECT_EQ(sizeof(PLATFORM_CPU_INFO), std::size_t(AGREED_PLATFORM_CPU_INFO_SIZE));
}

} // namespace driver_formats
