// The driver's own UEFI, PI and Framework definitions against the published values.
#include <gtest/gtest.h>

#include <cstddef>

#include "driver/platform/platform_cpu_info.h"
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

#define EXPECT_DRIVER_OFFSET(Structure, Member, Offset)                                            \
  EXPECT_EQ(offsetof(Structure, Member), std::size_t(Offset)) << #Structure "." #Member;
#define EXPECT_DRIVER_GUID(Name, Value) EXPECT_EQ(test::GuidText(Name), Value) << #Name;

TEST(DriverDefinitions,
     EveryMemberSitsAtItsPublishedOffset){PUBLISHED_MEMBERS_OF_BOTH(EXPECT_DRIVER_OFFSET)
                                              PUBLISHED_MEMBERS_OF_DRIVER(EXPECT_DRIVER_OFFSET)}

TEST(DriverDefinitions, EveryGuidHasItsPublishedValue) {
  PUBLISHED_GUIDS_OF_BOTH(EXPECT_DRIVER_GUID)
  PUBLISHED_GUIDS_OF_DRIVER(EXPECT_DRIVER_GUID)
}

} // namespace
