// The firmware service layer against the simulated firmware.
#include <gtest/gtest.h>

#include <array>

#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/framework_hii.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Runs the driver's service-layer functions against a simulated firmware and checks the globals,
// allocations, events and status codes that result. The fixture builds a session, then fills the
// service pointers and after them the service tables from that session's image handle and system
// table; the plain TEST cases set up their own session because they need another scenario or
// another order of initialisation. The driver keeps its state in globals such as BootServices,
// StatusCodeProtocol and PeiServicesPointer, so a test that points one of them at a local object
// has to put it back before it ends.
class ServiceLayer : public testing::Test {
protected:
  void SetUp() override {
    session_ = std::make_unique<sim::Session>(test::ScenarioWith("{}"));
    InitializeServicePointers(session_->firmware().image_handle(),
                              session_->firmware().system_table());
    InitializeServiceTables(session_->firmware().image_handle(),
                            session_->firmware().system_table());
  }
  sim::Firmware& firmware() { return session_->firmware(); }
  std::unique_ptr<sim::Session> session_;
};

// The DXE services table is not a field of the system table: it is found by GUID among the
// configuration tables, so the test repeats that search and compares the result with the global.
TEST_F(ServiceLayer, ServiceTablesComeFromTheSystemTable) {
  EXPECT_EQ(SystemTable, firmware().system_table());
  EXPECT_EQ(BootServices, firmware().system_table()->BootServices);
  EXPECT_EQ(RuntimeServices, firmware().system_table()->RuntimeServices);
  VOID* dxe = nullptr;
  ASSERT_EQ(FindConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &dxe), EFI_SUCCESS);
  EXPECT_EQ(DxeServices, dxe);
  EXPECT_NE(dxe, nullptr);
}

TEST_F(ServiceLayer, ConfigurationTableSearch) {
  // A non-null start value shows that a failed search writes null itself and does not merely leave
  // the argument alone.
  VOID* table = reinterpret_cast<VOID*>(1);
  EFI_GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(FindConfigurationTable(&unknown, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  EFI_SYSTEM_TABLE* st = firmware().system_table();
  // With no entries, the index NumberOfTableEntries - 1 below would wrap around.
  ASSERT_GT(st->NumberOfTableEntries, 0u);
  // Looking for the last entry catches a search that stops one short of the end.
  const EFI_CONFIGURATION_TABLE& last = st->ConfigurationTable[st->NumberOfTableEntries - 1];
  ASSERT_EQ(FindConfigurationTable(&last.VendorGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, last.VendorTable);
}

// A missing DXE services table makes the initialisation return an error, yet the boot services
// pointer is set all the same: the failure does not undo the rest.
TEST(ServiceTables, WithoutDxeServicesTheLookupFailsAndLeavesItNull) {
  sim::Session session(test::ScenarioWith(R"({"firmware": {"dxe_services": false}})"));
  EXPECT_EQ(
      InitializeServiceTables(session.firmware().image_handle(), session.firmware().system_table()),
      EFI_NOT_FOUND);
  EXPECT_EQ(DxeServices, nullptr);
  EXPECT_NE(BootServices, nullptr);
}

// The protocol is a table of plain function pointers with no context argument, so the recorder is
// a static function and what it saw lives in a static vector.
struct Recorder {
  static EFIAPI EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                  UINT32 instance, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
    seen.push_back({type, value, instance});
    return EFI_SUCCESS;
  }
  static inline std::vector<std::array<uint32_t, 3>> seen;
};

// Walks through three states in order: no boot services, boot services without the protocol, and
// the protocol installed. The first two give the same EFI_UNSUPPORTED, so the failed look-up must
// not be final: the third state needs a later call to find the protocol.
TEST(StatusCodes, DroppedBeforeTheProtocolExistsAndSentOnceItIs) {
  sim::Session session(
      test::ScenarioWith(R"({"firmware": {"absent_protocols": ["status_code"]}})"));
  EXPECT_EQ(
      ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x11020, 0, &EFI_STANDARD_CALLER_ID_GUID, nullptr),
      EFI_UNSUPPORTED); // no boot services yet
  InitializeServiceTables(session.firmware().image_handle(), session.firmware().system_table());
  EXPECT_EQ(
      ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x11020, 0, &EFI_STANDARD_CALLER_ID_GUID, nullptr),
      EFI_UNSUPPORTED);
  EXPECT_TRUE(session.firmware().status_codes.empty());

  // The vector is static and outlives a test run, so it is emptied before its size is checked.
  Recorder::seen.clear();
  // Static because StatusCodeProtocol keeps this address, which must not point into a finished
  // stack frame.
  static EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol = {Recorder::Report};
  session.firmware().InstallProtocol(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &protocol);
  EXPECT_EQ(ReportCpuStatusCode(EFI_ERROR_CODE, 7, 3, &EFI_STANDARD_CALLER_ID_GUID, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Recorder::seen.size(), 1u);
  EXPECT_EQ(Recorder::seen[0], (std::array<uint32_t, 3>{EFI_ERROR_CODE, 7, 3}));
  EXPECT_EQ(StatusCodeProtocol, &protocol);
}

// LocateProtocol is a boot service and may be called on the BSP only. An AP can therefore use the
// protocol pointer once it is there, but must not go looking for it.
TEST_F(ServiceLayer, AnApsStatusCodeBeforeTheProtocolIsKnownIsDroppedWithoutABootService) {
  ASSERT_GE(session_->machine().processor_count(), 2u);
  ASSERT_EQ(StatusCodeProtocol, nullptr);
  auto report_on_ap = [&] {
    // A status the report is not expected to return, so a lambda that never ran on the AP would
    // show up in the comparison.
    EFI_STATUS status = EFI_NOT_STARTED;
    session_->machine().RunAs(1, [&] {
      status = ReportCpuStatusCode(0x40000002, 0x1100D, 1, &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    });
    return status;
  };
  EXPECT_EQ(report_on_ap(), EFI_UNSUPPORTED);
  EXPECT_TRUE(firmware().status_codes.empty());
  EXPECT_EQ(StatusCodeProtocol, nullptr);
  // Once the BSP has found the protocol, an AP's report goes out, marked with the AP's number.
  EXPECT_EQ(
      ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x11020, 0, &EFI_STANDARD_CALLER_ID_GUID, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(report_on_ap(), EFI_SUCCESS);
  // Two codes, not three: the AP's first report was dropped, not kept for later.
  ASSERT_EQ(firmware().status_codes.size(), 2u);
  EXPECT_EQ(firmware().status_codes[0].processor, 0u);
  EXPECT_EQ(firmware().status_codes[1].processor, 1u);
  EXPECT_EQ(firmware().status_codes[1].value, 0x1100Du);
  // The streamed front() is evaluated only when the expectation fails, that is, when the list has
  // an element.
  EXPECT_TRUE(session_->machine().hazards().empty()) << session_->machine().hazards().front();
}

// Only the header's address is passed; the length comes from the header itself. HeaderSize 20 plus
// Size 4 gives the 24 bytes the firmware must have recorded, with the revision at offset 20, whose
// low byte comes first: 0x34 of 0x1234.
TEST_F(ServiceLayer, StatusCodeDataIsPassedWhole) {
  struct {
    EFI_STATUS_CODE_DATA header;
    uint32_t revision;
  } data = {{20, 4, EFI_STATUS_CODE_SPECIFIC_DATA_GUID}, 0x1234};
  // Padding between the two members would move the revision beyond what HeaderSize + Size covers.
  static_assert(sizeof(data) == 24, "the revision follows the 20-byte header directly");
  ReportCpuStatusCode(0x40000002, 0x1100A, 2, &EFI_STANDARD_CALLER_ID_GUID, &data.header);
  ASSERT_EQ(firmware().status_codes.size(), 1u);
  const sim::RecordedStatusCode& code = firmware().status_codes[0];
  ASSERT_EQ(code.data.size(), 24u);
  EXPECT_EQ(code.data[0], 20);
  EXPECT_EQ(code.data[2], 4);
  EXPECT_EQ(code.data[20], 0x34);
  EXPECT_EQ(code.instance, 2u);
}

// The list is an array of 64-bit words: the package count, the GUID's address, then one address
// per package. Its size is 8 * (2 + count), so 24 bytes for one package and 32 for two.
TEST_F(ServiceLayer, HiiPackageListLayout) {
  int pack_a = 0, pack_b = 0;
  const VOID* packs[] = {&pack_a, &pack_b};
  // The array has two packages but the count is 1: the second must not be taken, which the 24-byte
  // allocation confirms.
  VOID* list = BuildHiiPackageList(1, &CpuDriverProducerGuid, packs);
  ASSERT_NE(list, nullptr);
  const uint64_t* words = static_cast<const uint64_t*>(list);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], reinterpret_cast<uint64_t>(&CpuDriverProducerGuid));
  EXPECT_EQ(words[2], reinterpret_cast<uint64_t>(&pack_a));
  const sim::Allocation& allocation = firmware().allocations.back();
  EXPECT_EQ(allocation.address, reinterpret_cast<uint64_t>(list));
  EXPECT_EQ(allocation.size, 24u);
  EXPECT_TRUE(allocation.pool);

  VOID* two = BuildHiiPackageList(2, &CpuDriverProducerGuid, packs);
  const uint64_t* two_words = static_cast<const uint64_t*>(two);
  EXPECT_EQ(two_words[0], 2u);
  EXPECT_EQ(two_words[3], reinterpret_cast<uint64_t>(&pack_b));
  EXPECT_EQ(firmware().allocations.back().size, 32u);
}

TEST(Pool, ExhaustedPoolGivesNull) {
  sim::Scenario scenario = test::ScenarioWith("{}");
  // Makes the first allocation fail and lets the later ones through. An allocation during the
  // initialisation would use up the failure before BuildHiiPackageList is reached.
  scenario.firmware.fail_allocation_n = 1;
  sim::Session session(scenario);
  InitializeServiceTables(session.firmware().image_handle(), session.firmware().system_table());
  const VOID* pack = &scenario;
  EXPECT_EQ(BuildHiiPackageList(1, &CpuDriverProducerGuid, &pack), nullptr);
  // The layer keeps no memory of the failure: the next request is served.
  EXPECT_NE(AllocateZeroedDriverPool(64), nullptr);
}

TEST_F(ServiceLayer, ZeroedPoolIsZeroAndAcpiNvsPagesLieBelow4G) {
  uint8_t* pool = static_cast<uint8_t*>(AllocateZeroedDriverPool(100));
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(pool[i], 0);
  }
  EFI_PHYSICAL_ADDRESS address = 0;
  // One byte more than a page, so the size must be rounded up to two pages: 4097 becomes 8192.
  ASSERT_EQ(AllocateAcpiNvsBelow4G(4097, &address), EFI_SUCCESS);
  // Tests the end of the block, not its start, since a block could begin below 4 GiB and run
  // across it.
  EXPECT_LT(address + 8192, 0x100000000ull);
  EXPECT_EQ(address % 4096, 0u);
  const sim::Allocation& allocation = firmware().allocations.back();
  EXPECT_EQ(allocation.type, EfiACPIMemoryNVS);
  EXPECT_EQ(allocation.size, 8192u);
}

int notify_count = 0;
// Adds the number its context points to, so the total proves both how often it ran and that the
// right context arrived. The context must not be null.
EFIAPI VOID CountNotify(EFI_EVENT, VOID* context) {
  notify_count += *static_cast<int*>(context);
}

EFIAPI EFI_STATUS FailLeavingAPointer(const EFI_GUID*, VOID*, VOID** Interface) {
  *Interface = reinterpret_cast<VOID*>(0xBAD0);
  return EFI_NOT_FOUND;
}

// The look-up gives the installed interface, a null one for a protocol installed as a signal, and
// null whatever a failing LocateProtocol left in its out-argument.
TEST_F(ServiceLayer, LocateProtocolInterfaceGivesTheInstalledInterfaceOrNull) {
  const EFI_GUID found_guid = {0x1234, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14}};
  // Differs from found_guid in the first field only, so the two look-ups also show that this field
  // is compared.
  const EFI_GUID signal_guid = {0x1235, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14}};
  int instance = 0;
  // A null handle asks InstallProtocolInterface to create a new one, so the two protocols sit on
  // separate handles.
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(
      BootServices->InstallProtocolInterface(&first, &found_guid, EFI_NATIVE_INTERFACE, &instance),
      EFI_SUCCESS);
  ASSERT_EQ(
      BootServices->InstallProtocolInterface(&second, &signal_guid, EFI_NATIVE_INTERFACE, nullptr),
      EFI_SUCCESS);
  VOID* interface = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(LocateProtocolInterface(&found_guid, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &instance);
  interface = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(LocateProtocolInterface(&signal_guid, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);

  EFI_BOOT_SERVICES* firmware_services = BootServices;
  // Only one function is replaced, and in a copy: the firmware's own table stays as it was.
  EFI_BOOT_SERVICES failing = *firmware_services;
  failing.LocateProtocol = FailLeavingAPointer;
  BootServices = &failing;
  interface = reinterpret_cast<VOID*>(1);
  EFI_STATUS status = LocateProtocolInterface(&found_guid, &interface);
  // Put back before the expectations, because BootServices must not go on pointing at the local
  // copy.
  BootServices = firmware_services;
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
}

// The first call comes from the registration itself, with no protocol installed yet; a callback
// must therefore cope with finding nothing. The weight of 1 makes the total equal to the number of
// calls.
TEST_F(ServiceLayer, ProtocolCallbackRunsOnceAtOnceAndAgainAtEachInstall) {
  notify_count = 0;
  int weight = 1;
  EFI_GUID guid = {0xABCD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  VOID* registration = nullptr;
  EXPECT_NE(RegisterProtocolCallback(&guid, TPL_CALLBACK, CountNotify, &weight, &registration),
            nullptr);
  EXPECT_EQ(notify_count, 1);
  static int instance;
  firmware().InstallProtocol(guid, &instance);
  EXPECT_EQ(notify_count, 2);
}

// UEFI refuses a notify-signal event without a notify function, so the layer has to supply one
// when the caller passes null. The other member's weight of 10 gives 10 after the first signal and
// 20 after the second.
TEST_F(ServiceLayer, LegacyBootNotifyWithoutFunctionIsStillInTheGroup) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateLegacyBootNotify(TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  EXPECT_NE(event, nullptr);
  notify_count = 0;
  int weight = 10;
  EFI_EVENT counted = nullptr;
  ASSERT_EQ(CreateLegacyBootNotify(TPL_CALLBACK, CountNotify, &weight, &counted), EFI_SUCCESS);
  firmware().SignalEventGroup(EFI_EVENT_LEGACY_BOOT_GUID);
  // Signalling only queues the notifications; they run here.
  firmware().DispatchPendingNotifies();
  EXPECT_EQ(notify_count, 10);
  // Signalling the group through the null-function event reaches the other member too.
  BootServices->SignalEvent(event);
  firmware().DispatchPendingNotifies();
  EXPECT_EQ(notify_count, 20);
}

// Entered from the pre-memory phase, the stall goes through the stall PPI that the PEI services
// locate; a failed look-up is the stall's result.
struct FakePei {
  static EFIAPI EFI_STATUS LocatePpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid,
                                     UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                     VOID** ppi) {
    located_with_services = services;
    located_guid = *guid;
    located_instance = instance;
    located_descriptor = descriptor;
    // On failure the out-argument stays unwritten, so the caller has only the status to go by.
    if (locate_status == EFI_SUCCESS) {
      *ppi = &stall_ppi;
    }
    return locate_status;
  }
  static EFIAPI EFI_STATUS Stall(const EFI_PEI_SERVICES** services, const EFI_PEI_STALL_PPI* self,
                                 UINTN microseconds) {
    stalls.push_back({services, self, microseconds});
    return EFI_TIMEOUT; // a result of its own, to see it passed on
  }
  struct StallCall {
    const EFI_PEI_SERVICES** services;
    const EFI_PEI_STALL_PPI* ppi;
    UINTN microseconds;
  };
  static inline EFI_STATUS locate_status = EFI_SUCCESS;
  static inline const EFI_PEI_SERVICES** located_with_services = nullptr;
  static inline EFI_GUID located_guid{};
  // Starts at a value the driver should not ask for, so the 0 checked later must come from a call.
  static inline UINTN located_instance = 99;
  static inline EFI_PEI_PPI_DESCRIPTOR** located_descriptor = nullptr;
  static inline EFI_PEI_STALL_PPI stall_ppi = {1, Stall};
  static inline std::vector<StallCall> stalls;
};

TEST(PreMemoryStall, GoesThroughTheStallPpiOfThePeiServices) {
  sim::Session session(test::ScenarioWith("{}"));
  EFI_PEI_SERVICES services{};
  services.LocatePpi = FakePei::LocatePpi;
  const EFI_PEI_SERVICES* services_pointer = &services;
  // The second argument is not a system table here but the PEI services pointer, itself a pointer
  // to a pointer, and the layer must store it as such.
  InitializeServicePointers(nullptr, reinterpret_cast<EFI_SYSTEM_TABLE*>(&services_pointer));
  ASSERT_EQ(PeiServicesPointer, &services_pointer);
  uint64_t before = session.machine().clock().now_ns();

  FakePei::stalls.clear();
  FakePei::locate_status = EFI_SUCCESS;
  // Non-null beforehand, so the null seen afterwards was passed by the driver.
  FakePei::located_descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR**>(1);
  EXPECT_EQ(StallMicroseconds(40), EFI_TIMEOUT);
  EXPECT_EQ(FakePei::located_with_services, &services_pointer);
  EXPECT_EQ(sim::GuidToString(FakePei::located_guid), sim::GuidToString(EFI_PEI_STALL_PPI_GUID));
  EXPECT_EQ(FakePei::located_instance, 0u);
  EXPECT_EQ(FakePei::located_descriptor, nullptr);
  ASSERT_EQ(FakePei::stalls.size(), 1u);
  EXPECT_EQ(FakePei::stalls[0].services, &services_pointer);
  EXPECT_EQ(FakePei::stalls[0].ppi, &FakePei::stall_ppi);
  EXPECT_EQ(FakePei::stalls[0].microseconds, 40u);

  FakePei::locate_status = EFI_NOT_FOUND;
  EXPECT_EQ(StallMicroseconds(40), EFI_NOT_FOUND);
  EXPECT_EQ(FakePei::stalls.size(), 1u);
  EXPECT_EQ(session.machine().clock().now_ns(), before) << "the boot services' stall is not used";
  // services_pointer is a local; left in place, the global would send a later stall through a dead
  // stack frame.
  PeiServicesPointer = nullptr;
}

TEST_F(ServiceLayer, StallAdvancesTheVirtualClock) {
  uint64_t before = session_->machine().clock().now_ns();
  EXPECT_EQ(StallMicroseconds(250), EFI_SUCCESS);
  // 250 microseconds are 250 * 1000 nanoseconds.
  EXPECT_EQ(session_->machine().clock().now_ns() - before, 250'000u);
}

} // namespace
