// After SetMemoryAttributes the BSP's MTRRs reach every enabled AP: each free AP is handed them
// one after the other, and an AP that was not free takes them before it next runs a procedure.
#include <map>

#include "driver/core/status_codes.h"
#include "driver/mtrr/memory_attributes.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/machine/mtrr_model.h"
#include "tests/mp/mp_services_fixture.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint64_t kUc = 0, kWc = 1, kWb = 6;

class MtrrPropagationTest : public test::MpServicesFixture {
protected:
  uint8_t TypeAt(uint64_t address, size_t k) {
    return sim::ResolveMemoryType(sim::ReadMtrrState(machine().processor(k)), address).type;
  }

  // Processors whose MTRRs differ from the BSP's.
  std::vector<size_t> ApsUnlikeBsp() {
    sim::MtrrState bsp = sim::ReadMtrrState(machine().processor(0));
    std::vector<size_t> unlike;
    for (size_t k = 1; k < machine().processor_count(); ++k) {
      sim::MtrrState ap = sim::ReadMtrrState(machine().processor(k));
      bool same = ap.fixed == bsp.fixed && ap.default_type == bsp.default_type &&
                  ap.variable.size() == bsp.variable.size();
      for (size_t n = 0; same && n < ap.variable.size(); ++n) {
        same = ap.variable[n].base == bsp.variable[n].base &&
               ap.variable[n].mask == bsp.variable[n].mask;
      }
      if (!same) {
        unlike.push_back(k);
      }
    }
    return unlike;
  }
};

TEST_F(MtrrPropagationTest, WithoutMpServicesOnlyTheBspChanges) {
  Boot();
  EXPECT_EQ(SetMemoryAttributes(0x40000000, 0x40000000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(0x40000000, 0), kUc);
  EXPECT_EQ(TypeAt(0x40000000, 1), kWb);
  EXPECT_EQ(ApsUnlikeBsp().size(), 7u);
  EXPECT_EQ(InitsTo(1), 0u);
}

TEST_F(MtrrPropagationTest, EveryEnabledApLoadsTheBspsMtrrsOnce) {
  BringUp();
  CpuDataOf(6)->State = CpuStateDisabled;
  EXPECT_EQ(SetMemoryAttributes(0x40000000, 0x40000000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(ApsUnlikeBsp(), (std::vector<size_t>{6})) << "a disabled AP takes no part";
  EXPECT_EQ(TypeAt(0x3FFFF000, 3), kWb);
  EXPECT_EQ(TypeAt(0x40000000, 3), kUc);
  for (size_t k = 1; k < 8; ++k) {
    EXPECT_EQ(InitsTo(k), k == 6 ? 0u : 1u) << "processor " << k;
  }
  EXPECT_EQ(States()[1], CpuStateIdle);
  CpuDataOf(6)->State = CpuStateIdle;
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 6, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_TRUE(ApsUnlikeBsp().empty()) << "it took them before it ran anything";
}

// A call refused after it changed fixed ranges still hands them on; one refused before it changed
// anything hands nothing on.
TEST_F(MtrrPropagationTest, RefusalsPropagateOnlyWhatChanged) {
  BringUp();
  // The WC tail above 1 MiB lies in write-back RAM, which it may not weaken.
  EXPECT_EQ(SetMemoryAttributes(0xC0000, 0x40000 + 0x1000, EFI_MEMORY_WC), EFI_ACCESS_DENIED);
  EXPECT_EQ(TypeAt(0xC0000, 0), kWc);
  EXPECT_TRUE(ApsUnlikeBsp().empty());
  EXPECT_EQ(TypeAt(0xC0000, 7), kWc);
  EXPECT_EQ(InitsTo(1), 1u);
  EXPECT_EQ(SetMemoryAttributes(0x100000, 0, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetMemoryAttributes(0x1000, 0x1000, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(InitsTo(1), 1u) << "nothing changed, nothing handed on";
}

// A procedure that notes the memory type its processor gives the watched address when it starts,
// then takes its time.
struct TypeSeen {
  uint64_t duration_ns = 0;
  std::map<uint64_t, uint8_t> at_start; // processor number -> type
};
constexpr uint64_t kWatched = 0x40000000;

EFIAPI VOID NoteTypeAtStart(VOID* Argument) {
  TypeSeen* seen = static_cast<TypeSeen*>(Argument);
  UINTN number = 0;
  WhoAmI(nullptr, &number);
  sim::Machine& machine = *sim::Machine::Active();
  seen->at_start[number] =
      sim::ResolveMemoryType(sim::ReadMtrrState(*sim::Machine::Current()), kWatched).type;
  machine.SleepUntil(machine.clock().now_ns() + seen->duration_ns);
}

class MtrrHandOnTest : public MtrrPropagationTest {
protected:
  void SetUp() override { BringUp(); }
  std::vector<test::StatusCodeEntry> NotLoaded() {
    std::vector<test::StatusCodeEntry> found;
    for (const test::StatusCodeEntry& code : test::ErrorCodes(session_->firmware())) {
      if (std::get<1>(code) == CpuMtrrsNotLoaded) {
        found.push_back(code);
      }
    }
    return found;
  }
};

// Another caller's timed-out single-thread StartupAllAPs still holds every AP: the change reaches
// each of them before it starts the procedure, and the one running it at the time of the change
// when it returns, which is reported.
TEST_F(MtrrHandOnTest, ApsOfAPendingStartupAllApsTakeTheChangeBeforeTheyRunAgain) {
  TypeSeen seen{2'000'000, {}};
  EXPECT_EQ(mp().StartupAllAPs(&mp(), NoteTypeAtStart, TRUE, nullptr, 4000, &seen, nullptr),
            EFI_TIMEOUT);
  ASSERT_EQ(seen.at_start.size(), 1u);
  EXPECT_EQ(SetMemoryAttributes(kWatched, 0x10000000, EFI_MEMORY_WT), EFI_SUCCESS);
  EXPECT_EQ(NotLoaded(),
            (std::vector<test::StatusCodeEntry>{{CpuErrorMinor, CpuMtrrsNotLoaded, 1}}));
  AdvanceUs(50000);
  ASSERT_EQ(seen.at_start.size(), 7u);
  for (uint64_t k = 2; k < 8; ++k) {
    EXPECT_EQ(seen.at_start[k], 4) << "processor " << k << " started after the change";
  }
  EXPECT_TRUE(ApsUnlikeBsp().empty());
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
}

// An AP busy with a timed-out StartupThisAP when the MTRRs change takes them once its procedure
// returns; the others take them at once.
TEST_F(MtrrHandOnTest, ApBusyWithATimedOutStartupThisApTakesTheChangeWhenItReturns) {
  TypeSeen seen{20'000'000, {}};
  EXPECT_EQ(mp().StartupThisAP(&mp(), NoteTypeAtStart, 4, nullptr, 5000, &seen), EFI_TIMEOUT);
  EXPECT_EQ(SetMemoryAttributes(kWatched, 0x10000000, EFI_MEMORY_WT), EFI_SUCCESS);
  EXPECT_EQ(NotLoaded(),
            (std::vector<test::StatusCodeEntry>{{CpuErrorMinor, CpuMtrrsNotLoaded, 4}}));
  EXPECT_EQ(ApsUnlikeBsp(), (std::vector<size_t>{4}));
  AdvanceUs(30000);
  EXPECT_EQ(CpuDataState(4), CpuStateIdle);
  EXPECT_TRUE(ApsUnlikeBsp().empty());
}

// An AP disabled during a change takes it before it runs anything once enabled again.
TEST_F(MtrrHandOnTest, ApEnabledAgainRunsItsNextProcedureOnTheCurrentMtrrs) {
  ASSERT_EQ(mp().EnableDisableAP(&mp(), 6, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SetMemoryAttributes(kWatched, 0x10000000, EFI_MEMORY_WT), EFI_SUCCESS);
  EXPECT_EQ(ApsUnlikeBsp(), (std::vector<size_t>{6})) << "a disabled AP takes no part";
  EXPECT_TRUE(NotLoaded().empty()) << "it runs nothing meanwhile";
  ASSERT_EQ(mp().EnableDisableAP(&mp(), 6, TRUE, nullptr), EFI_SUCCESS);
  TypeSeen seen{0, {}};
  EXPECT_EQ(mp().StartupThisAP(&mp(), NoteTypeAtStart, 6, nullptr, 0, &seen), EFI_SUCCESS);
  EXPECT_EQ(seen.at_start[6], 4);
  EXPECT_TRUE(ApsUnlikeBsp().empty());
}

} // namespace
