// The protocol database: installation rules, notifications of later installations, look-ups
// with and without a registration key, handle searches and the platform's protocols.
#include <thread>

#include "driver/uefi/guids.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Drives the boot services' protocol calls on a booted simulated firmware and checks the status,
// the output pointers and the handle list they leave. The interfaces installed are mostly
// addresses of local ints, so a look-up is judged by comparing pointers and nothing is read
// through them. Two notify functions, run by the firmware when a registered GUID is installed,
// write into a struct passed as the event's context, and the test reads that struct afterwards.
// Each test boots before it uses bs().
constexpr EFI_GUID kTestProtocol = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// A second GUID lets a test put two protocols on one handle and show that a look-up or
// notification for one ignores the other.
constexpr EFI_GUID kOtherProtocol = {
    0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

class ProtocolDatabaseTest : public FirmwareTest {};

TEST_F(ProtocolDatabaseTest, InstallCreatesHandlesAndRefusesTheSameGuidTwiceOnOne) {
  Boot();
  int a = 0, b = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &a),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // The handle is no longer null, so this call adds to it instead of creating one. Passing another
  // interface does not help: the GUID is what must be unique on a handle.
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &b),
            EFI_INVALID_PARAMETER);
  // A copy goes in, so the comparison below shows that the call kept the handle it was given.
  EFI_HANDLE same = handle;
  ASSERT_EQ(bs()->InstallProtocolInterface(&same, &kOtherProtocol, EFI_NATIVE_INTERFACE, &b),
            EFI_SUCCESS);
  EXPECT_EQ(same, handle);
  void* found = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(handle, &kTestProtocol, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  // The image handle is valid but lacks this protocol, which gives EFI_UNSUPPORTED; a handle the
  // database does not know gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs()->HandleProtocol(firmware().image_handle(), &kTestProtocol, &found),
            EFI_UNSUPPORTED);
  // The address of a local is not null, yet was never issued as a handle, so it must be refused.
  int stranger = 0;
  EFI_HANDLE bogus = &stranger;
  EXPECT_EQ(bs()->InstallProtocolInterface(&bogus, &kTestProtocol, EFI_NATIVE_INTERFACE, &a),
            EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDatabaseTest, UninstallingTheLastInterfaceRemovesTheHandle) {
  Boot();
  int a = 0, b = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &a),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kOtherProtocol, EFI_NATIVE_INTERFACE, &b),
            EFI_SUCCESS);
  // The interface must match as well as the GUID. &b sits on this handle under the other GUID, so
  // nothing is removed and the next call still finds &a.
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kTestProtocol, &b), EFI_NOT_FOUND);
  ASSERT_EQ(bs()->UninstallProtocolInterface(handle, &kTestProtocol, &a), EFI_SUCCESS);
  void* found = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kTestProtocol, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(bs()->UninstallProtocolInterface(handle, &kOtherProtocol, &b), EFI_SUCCESS);
  // The handle went with its last interface, so its old value now counts as an invalid parameter,
  // not as a handle without the protocol.
  EXPECT_EQ(bs()->HandleProtocol(handle, &kOtherProtocol, &found), EFI_INVALID_PARAMETER);
}

// What a notify function of the kind the driver registers sees: each call takes the instances
// that are new to its registration key.
struct NotifyLog {
  EFI_BOOT_SERVICES* bs;
  // Filled in by RegisterProtocolNotify after the event already holds the log's address; the
  // notify function reads it afresh on every run.
  void* registration = nullptr;
  std::vector<void*> seen;
  int calls = 0;
};

// Drains the key: each success moves it on to the next new instance, and the first failure ends
// the loop. The key is what makes it end, since a look-up without one would find the same first
// instance again and again.
EFIAPI VOID TakeNewInstances(EFI_EVENT, VOID* context) {
  auto* log = static_cast<NotifyLog*>(context);
  ++log->calls;
  void* interface = nullptr;
  while (log->bs->LocateProtocol(&kTestProtocol, log->registration, &interface) == EFI_SUCCESS) {
    log->seen.push_back(interface);
  }
}

TEST_F(ProtocolDatabaseTest, NotifyRunsAtEachLaterInstallAndTheKeyHandsOutOnlyNewInstances) {
  Boot();
  int before = 0, first = 0, second = 0;
  // Installed before the registration, so the key must not hand it out, while the look-up without
  // a key at the end must find it.
  firmware().InstallProtocol(kTestProtocol, &before);
  NotifyLog log{.bs = bs()};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TakeNewInstances, &log, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kTestProtocol, event, &log.registration), EFI_SUCCESS);
  EXPECT_EQ(log.calls, 0);
  firmware().InstallProtocol(kOtherProtocol, &first); // another GUID: no notification
  EXPECT_EQ(log.calls, 0);
  firmware().InstallProtocol(kTestProtocol, &first);
  EXPECT_EQ(log.calls, 1);
  // This instance goes in through the boot service instead of the firmware's own helper; both ways
  // have to notify.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kTestProtocol, EFI_NATIVE_INTERFACE, &second),
            EFI_SUCCESS);
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(log.seen, (std::vector<void*>{&first, &second}));
  // Starts out non-null, so the check below proves that a failed look-up clears the pointer.
  void* interface = &before;
  EXPECT_EQ(bs()->LocateProtocol(&kTestProtocol, log.registration, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  // Without a key the first instance installed is found.
  EXPECT_EQ(bs()->LocateProtocol(&kTestProtocol, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &before);
}

TEST_F(ProtocolDatabaseTest, ARegistrationKeyQueuesInstancesUntilAsked) {
  Boot();
  int a = 0, b = 0, c = 0;
  EFI_EVENT event = nullptr;
  // An event without a notify function is only signalled, so nothing drains the key and the test
  // can poll the event.
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  void* key = nullptr;
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kTestProtocol, event, &key), EFI_SUCCESS);
  firmware().InstallProtocol(kTestProtocol, &a);
  firmware().InstallProtocol(kTestProtocol, &b);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS); // signalled by the installations
  void* interface = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&kTestProtocol, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &a);
  // Arrives while &b is still waiting and must queue behind it.
  firmware().InstallProtocol(kTestProtocol, &c);
  ASSERT_EQ(bs()->LocateProtocol(&kTestProtocol, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &b);
  ASSERT_EQ(bs()->LocateProtocol(&kTestProtocol, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &c);
  EXPECT_EQ(bs()->LocateProtocol(&kTestProtocol, key, &interface), EFI_NOT_FOUND);
}

TEST_F(ProtocolDatabaseTest, RegisterProtocolNotifyNeedsEveryArgument) {
  Boot();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  void* key = nullptr;
  EXPECT_EQ(bs()->RegisterProtocolNotify(&kTestProtocol, event, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->RegisterProtocolNotify(nullptr, event, &key), EFI_INVALID_PARAMETER);
  int not_an_event = 0;
  EXPECT_EQ(bs()->RegisterProtocolNotify(&kTestProtocol, &not_an_event, &key),
            EFI_INVALID_PARAMETER);
  // A closed event's registration is gone with it.
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kTestProtocol, event, &key), EFI_SUCCESS);
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  void* interface = nullptr;
  // A key that died with its event is an invalid parameter; EFI_NOT_FOUND is the answer of a live
  // key with nothing new.
  EXPECT_EQ(bs()->LocateProtocol(&kTestProtocol, key, &interface), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDatabaseTest, LocateHandleAndLocateHandleBufferFindByProtocolAndAll) {
  Boot();
  int a = 0, b = 0;
  EFI_HANDLE first = nullptr, second = nullptr;
  firmware().InstallProtocol(kTestProtocol, &a, &first);
  firmware().InstallProtocol(kTestProtocol, &b, &second);
  EFI_HANDLE buffer[2] = {};
  // The size passed in is the limit, not the array's real length: with 8-byte handles, 8 goes in
  // and 16 comes back.
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kTestProtocol, nullptr, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  // The size still holds what the failed call asked for, so the retry needs no further setup.
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &kTestProtocol, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], second);
  size = sizeof(buffer);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kOtherProtocol, nullptr, &size, buffer), EFI_NOT_FOUND);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The call allocates the array itself, from pool, and the caller frees it.
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  // The image handle, the seven platform protocols (SMM access and control among them) and the
  // two just installed.
  EXPECT_EQ(count, 10u);
  // The list runs in order of creation, from the image handle to the newest.
  EXPECT_EQ(handles[0], firmware().image_handle());
  EXPECT_EQ(handles[count - 1], second);
  EXPECT_TRUE(firmware().allocations.back().pool);
  EXPECT_EQ(bs()->FreePool(handles), EFI_SUCCESS);
}

struct OtherSeen {
  EFI_BOOT_SERVICES* bs;
  bool other_was_there = false;
};

EFIAPI VOID LookForOther(EFI_EVENT, VOID* context) {
  auto* seen = static_cast<OtherSeen*>(context);
  void* other = nullptr;
  seen->other_was_there = seen->bs->LocateProtocol(&kOtherProtocol, nullptr, &other) == EFI_SUCCESS;
}

TEST_F(ProtocolDatabaseTest, InstallMultipleIsAllOrNothingAndNotifiesAfterAll) {
  Boot();
  int a = 0, b = 0, c = 0;
  OtherSeen seen{bs()};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LookForOther, &seen, &event),
            EFI_SUCCESS);
  void* key = nullptr;
  // Only the first pair's GUID is registered. If notifications went out pair by pair, LookForOther
  // would run before kOtherProtocol was there and leave the flag false.
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kTestProtocol, event, &key), EFI_SUCCESS);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kTestProtocol, &a, &kOtherProtocol,
                                                    &b, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(seen.other_was_there);

  // The second pair repeats a GUID on the new handle: the first pair is taken back again.
  EFI_HANDLE failed = nullptr;
  size_t handles_before = 0;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  // Counted after the successful installation, so a difference later can only come from the failed
  // one.
  handles_before = count;
  // The first pair creates a handle and the second is refused on it. Taking the first back empties
  // the handle, which removes it and leaves the caller's variable null.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&failed, &kOtherProtocol, &c, &kOtherProtocol,
                                                    &c, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(failed, nullptr);
  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_EQ(count, handles_before);
  // Both the successful and the failed call must return at the caller's TPL.
  EXPECT_EQ(firmware().current_tpl, TPL_APPLICATION);
}

TEST_F(ProtocolDatabaseTest, AbsentPlatformProtocolsAreNotInstalled) {
  // Ties the name the configuration uses to the GUID a look-up needs. If a name removed the wrong
  // protocol, two look-ups would miss: the one that should fail and the one that should not.
  struct Case {
    const char* name;
    const EFI_GUID* guid;
  };
  const Case cases[] = {
      {"status_code", &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID},
      {"platform_cpu", &PlatformCpuProtocolGuid},
      {"data_hub", &EFI_DATA_HUB_PROTOCOL_GUID},
      {"metronome", &EFI_METRONOME_ARCH_PROTOCOL_GUID},
      {"hii", &EFI_HII_PROTOCOL_GUID},
  };
  for (const Case& absent : cases) {
    FirmwareConfig config = SmallMemoryConfig();
    config.absent_protocols = {absent.name};
    Boot(config);
    for (const Case& c : cases) {
      void* interface = nullptr;
      // Comparing addresses tells whether both loops stand on the same array element.
      EFI_STATUS expected = &c == &absent ? EFI_NOT_FOUND : EFI_SUCCESS;
      EXPECT_EQ(bs()->LocateProtocol(c.guid, nullptr, &interface), expected)
          << c.name << " with " << absent.name << " absent";
    }
  }
}

} // namespace
} // namespace sim::testing
