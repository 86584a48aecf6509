// The QEMU platform's own UEFI, PI and Framework definitions against the published values. The
// platform takes nothing from the driver's headers; this checks that its reading of the published
// interfaces is right, as the driver's test checks the driver's.
#include <gtest/gtest.h>

#include <cstddef>

#include "qemu/platform/uefi/cpu_arch.h"
#include "qemu/platform/uefi/framework_protocols.h"
#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/hob.h"
#include "qemu/platform/uefi/mp_services.h"
#include "qemu/platform/uefi/status_code.h"
#include "qemu/platform/uefi/tables.h"
#include "tests/support/published_interfaces.h"

namespace {

#define EXPECT_PLATFORM_OFFSET(Structure, Member, Offset)                                          \
  EXPECT_EQ(offsetof(Structure, Member), std::size_t(Offset)) << #Structure "." #Member;
#define EXPECT_PLATFORM_GUID(Name, Value) EXPECT_EQ(test::GuidText(Name), Value) << #Name;

TEST(PlatformDefinitions,
     EveryMemberSitsAtItsPublishedOffset){PUBLISHED_MEMBERS_OF_BOTH(EXPECT_PLATFORM_OFFSET)}

TEST(PlatformDefinitions, EveryGuidHasItsPublishedValue) {
  PUBLISHED_GUIDS_OF_BOTH(EXPECT_PLATFORM_GUID)
}

} // namespace
