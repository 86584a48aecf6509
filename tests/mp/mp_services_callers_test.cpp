// Who may call the MP services: only the BSP, and only one call at a time. A procedure that calls
// them on an AP, and a timer notification that calls them (or SetMemoryAttributes, which hands the
// MTRRs on through them) while the BSP waits inside a call, are refused before anything changes.
#include <gtest/gtest.h>

#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/machine/mtrr_model.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

using test::RanOn;

EFI_MP_SERVICES_PROTOCOL* Services() {
  return const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol);
}

// Each member, called with arguments it would accept on the BSP.
struct MemberCase {
  const char* name;
  EFI_STATUS (*call)();
};

const MemberCase kMembers[] = {
    {"GetGeneralMPInfo",
     [] {
       UINTN cpus = 0, maximum = 0, enabled = 0, vector = 0, length = 0;
       return Services()->GetGeneralMPInfo(Services(), &cpus, &maximum, &enabled, &vector, &length);
     }},
    {"GetProcessorContext",
     [] {
       EFI_MP_PROC_CONTEXT context{};
       UINTN length = sizeof(context);
       return Services()->GetProcessorContext(Services(), 1, &length, &context);
     }},
    {"StartupAllAPs",
     [] {
       return Services()->StartupAllAPs(Services(), test::DoNothing, FALSE, nullptr, 0, nullptr,
                                        nullptr);
     }},
    {"StartupThisAP",
     [] { return Services()->StartupThisAP(Services(), test::DoNothing, 3, nullptr, 0, nullptr); }},
    {"SwitchBSP", [] { return Services()->SwitchBSP(Services(), 3, TRUE); }},
    {"SendIPI", [] { return Services()->SendIPI(Services(), 3, 0x40, 0); }},
    {"EnableDisableAP", [] { return Services()->EnableDisableAP(Services(), 3, FALSE, nullptr); }},
};

struct CallOnAp {
  const MemberCase* member;
  EFI_STATUS status;
};

EFIAPI VOID CallMember(VOID* Argument) {
  CallOnAp* call = static_cast<CallOnAp*>(Argument);
  call->status = call->member->call();
}

class MpServicesOnAp : public test::MpServicesFixture,
                       public testing::WithParamInterface<MemberCase> {
protected:
  void SetUp() override { BringUp(); }
};

// The outer call waits for ever (time-out 0): a member that stalled on the AP or took the BSP's
// bookkeeping would keep it waiting or leave the others changed.
TEST_P(MpServicesOnAp, IsRefusedWithDeviceErrorAndChangesNothing) {
  MpRecord()->StartCount = 11;
  MpRecord()->FinishedCount = 11;
  size_t ipis = IpiCount();
  CallOnAp call{&GetParam(), EFI_NOT_STARTED};
  EXPECT_EQ(mp().StartupThisAP(&mp(), CallMember, 2, nullptr, 0, &call), EFI_SUCCESS);
  EXPECT_EQ(call.status, EFI_DEVICE_ERROR) << GetParam().name;
  EXPECT_EQ(IpiCount(), ipis + 2) << "only the hand-over to processor 2";
  EXPECT_EQ(uint64_t(MpRecord()->StartCount), 11u);
  EXPECT_EQ(uint64_t(MpRecord()->FinishedCount), 11u);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_EQ(MpBspNumber(), 0u);
  EXPECT_EQ(GetParam().call(), EFI_SUCCESS) << "the same call on the BSP";
}

INSTANTIATE_TEST_SUITE_P(Members, MpServicesOnAp, testing::ValuesIn(kMembers),
                         [](const testing::TestParamInfo<MemberCase>& info) {
                           return std::string(info.param.name);
                         });

EFIAPI VOID AskWhoAmI(VOID* Found) {
  Services()->WhoAmI(Services(), static_cast<UINTN*>(Found));
}

// WhoAmI is the member meant for APs.
TEST_F(MpServicesOnAp, WhoAmIAnswersOnTheAp) {
  UINTN number = 99;
  EXPECT_EQ(mp().StartupThisAP(&mp(), AskWhoAmI, 5, nullptr, 0, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 5u);
}

// A timer notification that fires once while the BSP stalls in a call and makes a nested call.
struct NestedCall {
  EFI_STATUS (*call)() = nullptr;
  EFI_STATUS status = EFI_NOT_STARTED;
  int runs = 0;
};

EFIAPI VOID RunNestedCall(EFI_EVENT, VOID* Context) {
  NestedCall* nested = static_cast<NestedCall*>(Context);
  if (nested->runs++ == 0) {
    nested->status = nested->call();
  }
}

sim::ProcedureLog* nested_log = nullptr;
sim::RecordingRequest* nested_request = nullptr;

class MpServicesNested : public test::MpServicesFixture {
protected:
  void SetUp() override {
    BringUp();
    nested_log = &nested_log_;
    nested_request_ = Recording(nested_log_, 100);
    nested_request = &nested_request_;
  }

  // Arms a one-shot timer at TPL_CALLBACK that makes the nested call after delay_us.
  void ArmNestedCall(NestedCall* nested, uint64_t delay_us) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunNestedCall,
                                        nested, &event),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices->SetTimer(event, TimerRelative, delay_us * 10), EFI_SUCCESS);
  }

  sim::ProcedureLog nested_log_;
  sim::RecordingRequest nested_request_{};
};

EFI_STATUS NestedStartupAllAps() {
  return Services()->StartupAllAPs(Services(), sim::RecordingProcedure, FALSE, nullptr, 0,
                                   nested_request, nullptr);
}

EFI_STATUS NestedStartupThisAp() {
  return Services()->StartupThisAP(Services(), sim::RecordingProcedure, 7, nullptr, 0,
                                   nested_request);
}

EFI_STATUS NestedSetMemoryAttributes() {
  return CpuArchProtocol.SetMemoryAttributes(const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol),
                                             0x40000000, 0x10000000, EFI_MEMORY_WT);
}

struct NestedCase {
  const char* name;
  EFI_STATUS (*call)();
};

class MpServicesNestedCall : public MpServicesNested,
                             public testing::WithParamInterface<NestedCase> {};

// The outer single-thread call runs its procedure on every AP once and leaves them idle; the
// nested call is refused and has run nothing, and later calls work.
TEST_P(MpServicesNestedCall, IsRefusedAndTheOuterCallCompletes) {
  NestedCall nested;
  nested.call = GetParam().call;
  ArmNestedCall(&nested, 1500);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1000);
  EXPECT_EQ(mp().StartupAllAPs(&mp(), sim::RecordingProcedure, TRUE, nullptr, 0, &request, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(nested.runs, 1) << "the timer fired inside the call";
  EXPECT_EQ(nested.status, EFI_NOT_READY);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(nested_log_.runs().empty());
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  sim::MtrrState bsp = sim::ReadMtrrState(machine().processor(0));
  EXPECT_EQ(sim::ResolveMemoryType(bsp, 0x40000000).type, 6) << "nothing was written";

  EXPECT_EQ(GetParam().call(), EFI_SUCCESS) << "the same call once the first has returned";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MpServicesNestedCall,
    testing::Values(NestedCase{"StartupAllAPs", NestedStartupAllAps},
                    NestedCase{"StartupThisAP", NestedStartupThisAp},
                    NestedCase{"SetMemoryAttributes", NestedSetMemoryAttributes}),
    [](const testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

EFI_STATUS NestedUncacheable() {
  return CpuArchProtocol.SetMemoryAttributes(const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol),
                                             0x60000000, 0x10000000, EFI_MEMORY_UC);
}

// SetMemoryAttributes waits while it hands the MTRRs on: a call nested in that wait is refused as
// well, and every processor ends with the outer call's MTRRs alone.
TEST_F(MpServicesNested, InsideSetMemoryAttributesTheNestedCallsAreRefused) {
  for (EFI_STATUS (*call)() : {NestedUncacheable, NestedStartupAllAps}) {
    NestedCall nested;
    nested.call = call;
    ArmNestedCall(&nested, 200);
    EXPECT_EQ(NestedSetMemoryAttributes(), EFI_SUCCESS);
    EXPECT_EQ(nested.runs, 1);
    EXPECT_EQ(nested.status, EFI_NOT_READY);
  }
  EXPECT_TRUE(nested_log_.runs().empty());
  for (size_t k = 0; k < 8; ++k) {
    sim::MtrrState state = sim::ReadMtrrState(machine().processor(k));
    EXPECT_EQ(sim::ResolveMemoryType(state, 0x40000000).type, 4) << "processor " << k;
    EXPECT_EQ(sim::ResolveMemoryType(state, 0x60000000).type, 6) << "processor " << k;
  }
}

} // namespace
