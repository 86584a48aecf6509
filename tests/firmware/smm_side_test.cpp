// The simulated SMM side, called the way the driver calls it: the SMRAM map and its open/closed
// state, SMRAM kept out of what the firmware hands out, SMRAM pool, the SMI registers and the
// software SMI handler of the CPU data hand-off with every check it makes before copying.
#include <cstring>
#include <functional>

#include "driver/arch/primitives.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/gcd_map.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/smram_guard.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Plays the driver's part against the simulated SMM side: it finds the access, control and base
// protocols by GUID, calls them, and compares the results with the records kept in smm().
// SmmSideTest takes the protocols singly; SmiHandOffTest joins them into the whole hand-off. There
// Prepare must come first, to build the pool buffer and the SMRAM destination; Raise then writes
// SmramCpuNvs and the data port and triggers the SMI. A refused hand-off does not show in
// Trigger's status, but in the verdict of the SMI's record.
constexpr uint64_t kTseg = 0x400000; // 512 KiB, open and closed at will
constexpr uint64_t kTsegSize = 0x80000;
// Begins where the first region ends, 0x400000 + 0x80000, so the two lie side by side up to
// 0x490000.
constexpr uint64_t kLocked = 0x480000; // 64 KiB, locked from power-on
constexpr uint64_t kLockedSize = 0x10000;

// change runs last, so it can alter anything set before it, the SMRAM regions included. It may be
// empty, and calling an empty std::function would throw.
FirmwareConfig SmmConfigWith(const std::function<void(FirmwareConfig&)>& change = {}) {
  FirmwareConfig config = SmallMemoryConfig();
  config.smm.smram = {{kTseg, kTsegSize, false}, {kLocked, kLockedSize, true}};
  if (change) {
    change(config);
  }
  return config;
}

class SmmSideTest : public FirmwareTest {
protected:
  // Looked up anew on each call, because Boot replaces the firmware and a pointer kept from before
  // would belong to the old one.
  EFI_SMM_ACCESS_PROTOCOL* access() {
    return static_cast<EFI_SMM_ACCESS_PROTOCOL*>(
        firmware().FindProtocol(EFI_SMM_ACCESS_PROTOCOL_GUID));
  }
  EFI_SMM_CONTROL_PROTOCOL* control() {
    return static_cast<EFI_SMM_CONTROL_PROTOCOL*>(
        firmware().FindProtocol(EFI_SMM_CONTROL_PROTOCOL_GUID));
  }
  // Installs the base protocol before looking it up. A test may call this again within one
  // power-on, as the row with another SMRAM block does, so installing twice must keep working.
  EFI_SMM_BASE_PROTOCOL* smm_base() {
    firmware().InstallSmmBase();
    return static_cast<EFI_SMM_BASE_PROTOCOL*>(firmware().FindProtocol(EFI_SMM_BASE_PROTOCOL_GUID));
  }
  // Touching a closed region ends the process. in_smm opens SMRAM to this scope as SMM code would
  // see it, and the bytes are copied out before it is destroyed.
  std::vector<uint8_t> SmramBytes(uint64_t address, size_t size) {
    SmramOpenForSmm in_smm;
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    return std::vector<uint8_t>(bytes, bytes + size);
  }
};

TEST_F(SmmSideTest, GetCapabilitiesAsksForRoomThenGivesTheMapWithEachRegionsState) {
  Boot(SmmConfigWith());
  UINTN size = 0;
  ASSERT_EQ(access()->GetCapabilities(access(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  UINTN short_size = sizeof(EFI_SMRAM_DESCRIPTOR);
  // One slot more than there are regions, so the call that succeeds has to bring size down from
  // three descriptors to the two it filled.
  EFI_SMRAM_DESCRIPTOR map[3] = {};
  EXPECT_EQ(access()->GetCapabilities(access(), &short_size, map), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(map[0].PhysicalSize, 0u) << "nothing written into a buffer that is too small";
  size = sizeof map;
  ASSERT_EQ(access()->GetCapabilities(access(), &size, map), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(map[0].PhysicalStart, kTseg);
  EXPECT_EQ(map[0].CpuStart, kTseg);
  EXPECT_EQ(map[0].PhysicalSize, kTsegSize);
  EXPECT_EQ(map[0].RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE);
  EXPECT_EQ(map[1].RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_SMRAM_LOCKED);
  EXPECT_EQ(access()->LockState, TRUE);
  EXPECT_EQ(access()->OpenState, FALSE);
  EXPECT_EQ(access()->GetCapabilities(access(), nullptr, map), EFI_INVALID_PARAMETER);
}

TEST_F(SmmSideTest, OpenAndCloseFollowTheIndexAndTheLock) {
  Boot(SmmConfigWith());
  struct Call {
    const char* member;
    UINTN index;
    EFI_STATUS status;
    BOOLEAN open_after;
    uint64_t state_of_0_after;
  };
  const uint64_t closed = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
  const uint64_t open = EFI_SMRAM_OPEN | EFI_CACHEABLE;
  // The rows act on one power-on, so their order counts: lock is refused because the third row
  // left region 0 open. Closing the locked region succeeds, as it is closed already.
  const Call calls[] = {
      {"open", 2, EFI_INVALID_PARAMETER, FALSE, closed},
      {"open", 1, EFI_DEVICE_ERROR, FALSE, closed}, // locked
      {"open", 0, EFI_SUCCESS, TRUE, open},
      {"lock", 0, EFI_DEVICE_ERROR, TRUE, open}, // an open region cannot be locked
      {"close", 5, EFI_INVALID_PARAMETER, TRUE, open},
      {"close", 0, EFI_SUCCESS, FALSE, closed},
      {"close", 1, EFI_SUCCESS, FALSE, closed},
  };
  for (const Call& call : calls) {
    const std::string member = call.member;
    EFI_STATUS status = member == "open"    ? access()->Open(access(), call.index)
                        : member == "close" ? access()->Close(access(), call.index)
                                            : access()->Lock(access(), call.index);
    EXPECT_EQ(status, call.status) << member << " " << call.index;
    EXPECT_EQ(access()->OpenState, call.open_after) << member << " " << call.index;
    EXPECT_EQ(firmware().smm().map()[0].RegionState, call.state_of_0_after)
        << member << " " << call.index;
  }
  EXPECT_EQ(firmware().smm().access_calls().size(), std::size(calls));
}

TEST_F(SmmSideTest, SmramIsNeverHandedOutAndIsReservedInTheMaps) {
  Boot(SmmConfigWith());
  EFI_PHYSICAL_ADDRESS address = kTseg + 0x1000;
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &address), EFI_NOT_FOUND);
  address = kLocked;
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &address), EFI_NOT_FOUND);
  // Everything else of the range still is: the page right below SMRAM.
  address = kTseg - 0x1000;
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &address), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
  ASSERT_EQ(firmware().gcd().GetDescriptor(kTseg, &descriptor), EFI_SUCCESS);
  EXPECT_EQ(descriptor.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(descriptor.BaseAddress, kTseg);
  // The two regions touch and are both reserved, so the map joins them: 0x80000 + 0x10000 is
  // 0x90000. reserved_ranges still has two entries.
  EXPECT_EQ(descriptor.Length, kTsegSize + kLockedSize);
  ASSERT_EQ(firmware().reserved_ranges.size(), 2u);
  EXPECT_EQ(firmware().reserved_ranges[0].type, EfiReservedMemoryType);
}

TEST_F(SmmSideTest, OpenSmramCanBeWrittenAndReadsBackAfterClosingAndOpening) {
  Boot(SmmConfigWith());
  ASSERT_EQ(access()->Open(access(), 0), EFI_SUCCESS);
  // volatile makes each access really happen; otherwise the compiler could answer the last read
  // from the value just written.
  auto* bytes = reinterpret_cast<volatile uint8_t*>(kTseg + 0x10);
  *bytes = 0x5A;
  ASSERT_EQ(access()->Close(access(), 0), EFI_SUCCESS);
  ASSERT_EQ(access()->Open(access(), 0), EFI_SUCCESS);
  EXPECT_EQ(*bytes, 0x5A);
  ASSERT_EQ(access()->Close(access(), 0), EFI_SUCCESS);
}

using SmmSideDeathTest = SmmSideTest;

TEST_F(SmmSideDeathTest, TouchingClosedSmramStopsTheRunNamingTheAddressAndTheProcessor) {
  // The threadsafe style starts the test again in a new process instead of carrying on from a
  // fork, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Boot(SmmConfigWith());
  EXPECT_EXIT(
      {
        uint8_t value = *reinterpret_cast<volatile uint8_t*>(kTseg + 0x123);
        (void)value;
      },
      ::testing::ExitedWithCode(1), "closed SMRAM touched at 0x400123 by processor 0");
  // Closing again after an open closes it: a write after Close stops the run too.
  EXPECT_EXIT(
      {
        access()->Open(access(), 0);
        access()->Close(access(), 0);
        *reinterpret_cast<volatile uint8_t*>(kTseg + kTsegSize - 1) = 1;
      },
      ::testing::ExitedWithCode(1), "closed SMRAM touched at 0x47ffff by processor 0");
}

TEST_F(SmmSideTest, SmramIsOrdinaryMemoryAgainAfterPowerOff) {
  Boot(SmmConfigWith());
  // Boot destroys the old firmware before making the new one. If its guard stayed behind, the
  // write below would end the process.
  Boot(SmallMemoryConfig()); // the next power-on has no SMRAM
  *reinterpret_cast<volatile uint8_t*>(kTseg) = 7;
  EXPECT_EQ(*reinterpret_cast<volatile uint8_t*>(kTseg), 7);
}

TEST_F(SmmSideTest, SmmAllocatePoolHandsOutAlignedSmramUntilItIsFull) {
  Boot(SmmConfigWith());
  EFI_SMM_BASE_PROTOCOL* base = smm_base();
  VOID* first = nullptr;
  VOID* second = nullptr;
  // 0x11 is no multiple of 16, so the second block is aligned only if the allocator skips the
  // bytes up to the next boundary.
  ASSERT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, 0x11, &first), EFI_SUCCESS);
  ASSERT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, 0x20, &second), EFI_SUCCESS);
  const auto a = reinterpret_cast<uint64_t>(first);
  const auto b = reinterpret_cast<uint64_t>(second);
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(b % 16, 0u);
  EXPECT_GE(b, a + 0x11) << "blocks do not overlap";
  EXPECT_GE(firmware().smm().RegionHolding(a, 0x11), 0);
  VOID* huge = reinterpret_cast<VOID*>(0x1234);
  EXPECT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, kTsegSize, &huge),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(huge, reinterpret_cast<VOID*>(0x1234)) << "a failed call writes no address";
  // Rounding this size up to a multiple of 16 would wrap round to 0, so it must be refused and not
  // taken for a tiny request.
  EXPECT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, UINTN(-1), &huge),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, 16, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(SmmSideTest, SmmAllocatePoolFailsWithoutSmramOrWhenTheScenarioSaysSo) {
  // The first has no SMRAM at all; the second has it but is told to fail. The base protocol is
  // found in both cases, and the caller sees the same status.
  const FirmwareConfig configs[] = {SmallMemoryConfig(), SmmConfigWith([](FirmwareConfig& config) {
                                      config.smm.allocate_pool_fails = true;
                                    })};
  for (const FirmwareConfig& config : configs) {
    Boot(config);
    EFI_SMM_BASE_PROTOCOL* base = smm_base();
    VOID* block = nullptr;
    EXPECT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, 64, &block),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(block, nullptr);
  }
}

TEST_F(SmmSideTest, GetRegisterInfoNamesTheScenariosPorts) {
  for (uint8_t data_port : {uint8_t(0xB3), uint8_t(0x33)}) {
    Boot(SmmConfigWith([&](FirmwareConfig& config) { config.smm.smi_data_register = data_port; }));
    EFI_SMM_CONTROL_REGISTER registers{};
    ASSERT_EQ(control()->GetRegisterInfo(control(), &registers), EFI_SUCCESS);
    EXPECT_EQ(registers.SmiTriggerRegister, 0xB2);
    EXPECT_EQ(registers.SmiDataRegister, data_port);
    EXPECT_EQ(control()->GetRegisterInfo(control(), nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST_F(SmmSideTest, TriggerRaisesOnlyASingleOneByteActivation) {
  Boot(SmmConfigWith());
  INT8 command = 0x12;
  UINTN one = 1;
  UINTN two = 2;
  struct Shape {
    const char* what;
    INT8* buffer;
    UINTN* size;
    BOOLEAN periodic;
    UINTN interval;
    EFI_STATUS status;
  };
  // Each refused row changes one thing in the valid first call, apart from the one without a
  // command, which has neither buffer nor size.
  const Shape shapes[] = {
      {"one byte, once", &command, &one, FALSE, 0, EFI_SUCCESS},
      {"no command", nullptr, nullptr, FALSE, 0, EFI_INVALID_PARAMETER},
      {"two bytes", &command, &two, FALSE, 0, EFI_INVALID_PARAMETER},
      {"periodic", &command, &one, TRUE, 0, EFI_INVALID_PARAMETER},
      {"with an interval", &command, &one, FALSE, 10, EFI_INVALID_PARAMETER},
  };
  for (const Shape& shape : shapes) {
    EXPECT_EQ(
        control()->Trigger(control(), shape.buffer, shape.size, shape.periodic, shape.interval),
        shape.status)
        << shape.what;
  }
  const std::vector<SmiRecord>& smis = firmware().smm().smis();
  // The refused calls leave a record too, though they raise no SMI.
  ASSERT_EQ(smis.size(), std::size(shapes));
  EXPECT_EQ(smis[0].command, 0x12);
  EXPECT_FALSE(smis[0].hand_off);
  EXPECT_EQ(smis[0].verdict.rfind("ignored", 0), 0u) << smis[0].verdict;
  EXPECT_EQ(smis[1].verdict.rfind("not raised", 0), 0u) << smis[1].verdict;
  EXPECT_EQ(control()->Clear(control(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(firmware().smm().clear_calls(), 1u);
}

// A hand-off prepared as the driver prepares it: a pool buffer of header and regions, an SMRAM
// destination from SmmAllocatePool rounded up to a page, and SmramCpuNvs naming both.
class SmiHandOffTest : public SmmSideTest {
protected:
  // One size for each region. Sizes such as 10 and 36 leave later regions unaligned, as the
  // regions are packed without padding; together they make 23180 bytes.
  static constexpr UINT32 kSizes[kHandOffRegionCount] = {10,    0x48, 10, 0x1000, 12,
                                                         16384, 512,  36, 2048};

  // Builds a valid hand-off on a fresh power-on and fills in buffer, total and nvs, so that a test
  // need only spoil one part of it before Raise.
  void Prepare() {
    Boot(SmmConfigWith());
    total = sizeof(HandOffHeader);
    for (UINT32 size : kSizes) {
      total += size;
    }
    VOID* pool = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, total, &pool), EFI_SUCCESS);
    buffer = static_cast<uint8_t*>(pool);
    // 7 is odd, so the values repeat only after 256 bytes, and a copy shifted by less would not
    // compare equal. The header then overwrites the front.
    for (uint64_t i = 0; i < total; i++) {
      buffer[i] = uint8_t(i * 7 + 3);
    }
    HandOffHeader header{};
    header.Guid = kSmramCpuDataGuid;
    uint64_t offset = sizeof header;
    for (size_t i = 0; i < kHandOffRegionCount; i++) {
      header.RegionOffset[i] = offset;
      header.RegionSize[i] = kSizes[i];
      offset += kSizes[i];
    }
    std::memcpy(buffer, &header, sizeof header);
    EFI_SMM_BASE_PROTOCOL* base = smm_base();
    VOID* smram = nullptr;
    // Rounding up to a page can skip up to 4095 bytes, so the block is 4096 larger than the data.
    // A block at 0x400010, say, would give destination 0x401000 and skip 0xFF0 bytes.
    ASSERT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, total + 4096, &smram),
              EFI_SUCCESS);
    nvs.SmramDestination = (reinterpret_cast<uint64_t>(smram) + 4095) & ~uint64_t(4095);
    nvs.BufferAddress = reinterpret_cast<uint64_t>(buffer);
    nvs.BufferSize = total;
  }

  // SmramCpuNvs written, the data byte to the data port, the command through Trigger.
public:
  // Public again, because the lambdas in the tests' tables reach these through a SmiHandOffTest&,
  // which the protected members of the base would not allow.
  EFI_SMM_ACCESS_PROTOCOL* access() { return SmmSideTest::access(); }
  EFI_SMM_BASE_PROTOCOL* smm_base() { return SmmSideTest::smm_base(); }
  Firmware& firmware() { return SmmSideTest::firmware(); }
  // Returns a reference into the firmware's list of SMIs, so use it before the next Boot, and
  // before another Raise, which may move the list. The default data 0x81 and command 0x55 mark a
  // hand-off; attributes 2 is boot service access alone.
  const SmiRecord& Raise(uint8_t data = 0x81, INT8 command = 0x55, UINT32 attributes = 2,
                         UINTN variable_size = sizeof(HandOffVariable)) {
    EXPECT_EQ(rt()->SetVariable(u"SmramCpuNvs", &SmramCpuDataGuid, attributes, variable_size, &nvs),
              EFI_SUCCESS);
    // The data byte has to be in its port before Trigger, since the SMI is handled during that
    // call.
    IoWrite8(0xB3, data);
    UINTN one = 1;
    EXPECT_EQ(control()->Trigger(control(), &command, &one, FALSE, 0), EFI_SUCCESS);
    return firmware().smm().smis().back();
  }

public:
  uint8_t* buffer = nullptr;
  uint64_t total = 0;
  HandOffVariable nvs{};
};

TEST_F(SmiHandOffTest, CopiesTheBufferIntoSmramAndLeavesSmramClosed) {
  Prepare();
  const SmiRecord& smi = Raise();
  EXPECT_TRUE(smi.hand_off);
  EXPECT_TRUE(smi.copied) << smi.verdict;
  EXPECT_EQ(smi.data, 0x81);
  EXPECT_EQ(smi.processor, 0u);
  ASSERT_TRUE(smi.nvs.has_value());
  EXPECT_EQ(smi.nvs->BufferSize, total);
  EXPECT_EQ(firmware().smm().copied_to(), nvs.SmramDestination);
  EXPECT_EQ(SmramBytes(nvs.SmramDestination, total), std::vector<uint8_t>(buffer, buffer + total));
  EXPECT_FALSE(SmramAccessible(0)) << "the SMI ends with SMRAM as it found it";
}

TEST_F(SmiHandOffTest, RefusesWhatItCannotCheckAndCopiesNothing) {
  struct Refusal {
    const char* what;
    std::function<void(SmiHandOffTest&)> spoil;
    const char* reason; // part of the verdict
  };
  auto header_at = [](SmiHandOffTest& t) { return reinterpret_cast<HandOffHeader*>(t.buffer); };
  // Each row names words the verdict must hold, so that the check meant for it has to be the one
  // that refuses. Moving regions 4 to 8 by 8 bytes makes region 4 the first not to start where its
  // predecessor ends. Destination 0x48F000 has one page left before the region ends at 0x490000;
  // 0x470000 has room but lies in no block handed out.
  const Refusal refusals[] = {
      {"another GUID", [&](SmiHandOffTest& t) { header_at(t)->Guid.Data1 ^= 1; },
       "SmramCpuDataGuid"},
      {"a gap after region 3",
       [&](SmiHandOffTest& t) {
         for (size_t i = 4; i < kHandOffRegionCount; i++) {
           header_at(t)->RegionOffset[i] = header_at(t)->RegionOffset[i] + 8;
         }
       },
       "region 4 starts at"},
      {"sizes adding up to more than T",
       [&](SmiHandOffTest& t) { header_at(t)->RegionSize[8] = header_at(t)->RegionSize[8] + 1; },
       "make"},
      {"T smaller than the header", [](SmiHandOffTest& t) { t.nvs.BufferSize = 100; }, "smaller"},
      {"a buffer past memory",
       [](SmiHandOffTest& t) { t.nvs.BufferAddress = kPhysicalLimit - 0x100; }, "not ordinary"},
      {"a buffer in SMRAM", [](SmiHandOffTest& t) { t.nvs.BufferAddress = kTseg; }, "not ordinary"},
      {"a destination off a page", [](SmiHandOffTest& t) { t.nvs.SmramDestination += 0x10; },
       "not page-aligned"},
      {"a destination outside SMRAM", [](SmiHandOffTest& t) { t.nvs.SmramDestination = 0x200000; },
       "inside one SMRAM region"},
      {"a destination across the end of SMRAM",
       [](SmiHandOffTest& t) { t.nvs.SmramDestination = kLocked + kLockedSize - 0x1000; },
       "inside one SMRAM region"},
      {"a destination SmmAllocatePool did not hand out",
       [](SmiHandOffTest& t) { t.nvs.SmramDestination = kTseg + kTsegSize - 0x10000; },
       "SmmAllocatePool"},
  };
  for (const Refusal& refusal : refusals) {
    Prepare();
    refusal.spoil(*this);
    const SmiRecord& smi = Raise();
    EXPECT_FALSE(smi.copied) << refusal.what;
    EXPECT_NE(smi.verdict.find(refusal.reason), std::string::npos)
        << refusal.what << ": " << smi.verdict;
    EXPECT_EQ(firmware().smm().copied_size(), 0u) << refusal.what;
    // SMRAM is all zeros after this power-on, so any other value written to the first region would
    // show.
    EXPECT_EQ(SmramBytes(kTseg, kTsegSize), std::vector<uint8_t>(kTsegSize, 0)) << refusal.what;
  }
}

// A replay after the copy, an SMI after Lock, a destination inside the hand-off's block but not
// where the driver puts it, one in another SMRAM block, and a header changed after it was checked
// and before the buffer was copied: each is refused and SMRAM keeps what it held.
TEST_F(SmiHandOffTest, RefusesReplaysForgeriesAndABufferThatChangesDuringTheCopy) {
  struct Attempt {
    const char* what;
    std::function<void(SmiHandOffTest&)> before;
    const char* reason;
  };
  const Attempt attempts[] = {
      {"a replay",
       [](SmiHandOffTest& t) {
         // The first hand-off must succeed for the second to be a replay. The changed byte makes
         // the buffer differ from what was copied, so a second copy would show in SMRAM.
         ASSERT_TRUE(t.Raise().copied);
         t.buffer[300] ^= 0xFF;
       },
       "taken already"},
      {"after Lock",
       [](SmiHandOffTest& t) { ASSERT_EQ(t.access()->Lock(t.access(), 0), EFI_SUCCESS); },
       "locked"},
      {"a page further into the block", [](SmiHandOffTest& t) { t.nvs.SmramDestination += 0x1000; },
       "T + 4096"},
      {"another SMRAM block",
       [](SmiHandOffTest& t) {
         // Twice T leaves room for T bytes after the rounding, so the destination lies in a real
         // block with space enough. It is refused because that block was not asked for as T +
         // 4096.
         EFI_SMM_BASE_PROTOCOL* base = t.smm_base();
         VOID* other = nullptr;
         ASSERT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, 2 * t.total, &other),
                   EFI_SUCCESS);
         t.nvs.SmramDestination = (reinterpret_cast<uint64_t>(other) + 4095) & ~uint64_t(4095);
       },
       "T + 4096"},
      {"a header changed during the copy",
       [](SmiHandOffTest& t) {
         // Runs after the header has passed its checks, so the change can only be caught by
         // looking at the header again.
         t.firmware().smm().during_hand_off_copy = [&t] {
           reinterpret_cast<HandOffHeader*>(t.buffer)->RegionOffset[5] = 0x10;
         };
       },
       "changed while it was copied"},
  };
  for (const Attempt& attempt : attempts) {
    Prepare();
    attempt.before(*this);
    // Taken after the row's own step and not assumed to be zeros, because the replay row has
    // already filled SMRAM once.
    const std::vector<uint8_t> smram_before = SmramBytes(kTseg, kTsegSize);
    const SmiRecord& smi = Raise();
    EXPECT_FALSE(smi.copied) << attempt.what;
    EXPECT_NE(smi.verdict.find(attempt.reason), std::string::npos)
        << attempt.what << ": " << smi.verdict;
    EXPECT_EQ(SmramBytes(kTseg, kTsegSize), smram_before) << attempt.what;
  }
}

TEST_F(SmiHandOffTest, RefusesAVariableOfAnotherShapeAndIgnoresOtherSmis) {
  Prepare();
  // SetVariable itself accepts both shapes; it is the SMI handler that refuses them. Adding 1 to
  // the attributes makes the variable non-volatile, and the next one is 16 bytes long.
  EXPECT_EQ(Raise(0x81, 0x55, 2 | 1, sizeof(HandOffVariable)).verdict.rfind("refused", 0), 0u);
  Prepare();
  EXPECT_EQ(Raise(0x81, 0x55, 2, 16).verdict.rfind("refused", 0), 0u);
  Prepare();
  // With another data byte or command the SMI is no hand-off at all: it is not judged as one, even
  // though the variable is in order.
  const SmiRecord& other_data = Raise(0x80, 0x55);
  EXPECT_FALSE(other_data.hand_off);
  EXPECT_EQ(other_data.verdict.rfind("ignored", 0), 0u);
  Prepare();
  const SmiRecord& other_command = Raise(0x81, 0x56);
  EXPECT_FALSE(other_command.hand_off);
  EXPECT_EQ(firmware().smm().copied_size(), 0u);
  Prepare(); // no variable at all
  IoWrite8(0xB3, 0x81);
  INT8 command = 0x55;
  UINTN one = 1;
  // Triggered directly, since Raise would first write the variable this case does without.
  control()->Trigger(control(), &command, &one, FALSE, 0);
  EXPECT_EQ(firmware().smm().smis().back().verdict, "refused: no variable SmramCpuNvs");
}

} // namespace
} // namespace sim::testing
