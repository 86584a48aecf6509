// The GCD services hand each accepted attribute change to the installed EFI_CPU_ARCH_PROTOCOL,
// as a DXE core does, and keep the map as it was when the protocol refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "driver/uefi/system_table.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

using Call = std::array<uint64_t, 4>; // This, base, length, attributes
// The protocol is a plain C function pointer with no room for captured state, so the calls it sees
// and the answer it gives go through these two variables. They outlive a single test, which is why
// SetUp resets both.
std::vector<Call> cpu_calls;
EFI_STATUS cpu_answer = EFI_SUCCESS;

EFIAPI EFI_STATUS RecordingSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This,
                                               EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                               UINT64 Attributes) {
  cpu_calls.push_back({reinterpret_cast<uint64_t>(This), Base, Length, Attributes});
  return cpu_answer;
}

class GcdCpuProtocol : public FirmwareTest {
protected:
  // Fills in protocol_ but does not install it: a test that wants the GCD services to call it
  // installs it itself.
  void SetUp() override {
    Boot();
    cpu_calls.clear();
    cpu_answer = EFI_SUCCESS;
    protocol_.SetMemoryAttributes = RecordingSetMemoryAttributes;
  }
  // Finds the DXE services by GUID in the configuration table, as a driver would. The result is
  // null when no entry matches, and callers use it unchecked.
  DXE_SERVICES* dxe() {
    void* table = nullptr;
    EFI_SYSTEM_TABLE* system = firmware().system_table();
    for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
      if (std::memcmp(&system->ConfigurationTable[i].VendorGuid, &EFI_DXE_SERVICES_TABLE_GUID,
                      sizeof(EFI_GUID)) == 0) {
        table = system->ConfigurationTable[i].VendorTable;
      }
    }
    return static_cast<DXE_SERVICES*>(table);
  }
  uint64_t AttributesAt(uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
    dxe()->GetMemorySpaceDescriptor(address, &descriptor);
    return descriptor.Attributes;
  }

  // A fixture member, so the pointer given to InstallProtocol stays valid until TearDown has
  // destroyed the firmware.
  EFI_CPU_ARCH_PROTOCOL protocol_{};
};

TEST_F(GcdCpuProtocol, WithoutTheProtocolTheMapChangesOnItsOwn) {
  EXPECT_EQ(dxe()->SetMemorySpaceAttributes(0x20000, 0x10000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(AttributesAt(0x20000), EFI_MEMORY_UC);
  EXPECT_TRUE(cpu_calls.empty());
}

TEST_F(GcdCpuProtocol, InstalledProtocolIsAskedAndItsRefusalKeepsTheMap) {
  ASSERT_EQ(firmware().InstallProtocol(EFI_CPU_ARCH_PROTOCOL_GUID, &protocol_), EFI_SUCCESS);
  EXPECT_EQ(dxe()->SetMemorySpaceAttributes(0x20000, 0x10000, EFI_MEMORY_WT), EFI_SUCCESS);
  // Changed after the first call, so the same installed protocol accepts one range and refuses the
  // next.
  cpu_answer = EFI_UNSUPPORTED;
  EXPECT_EQ(dxe()->SetMemorySpaceAttributes(0x30000, 0x10000, EFI_MEMORY_UC), EFI_UNSUPPORTED);
  uint64_t self = reinterpret_cast<uint64_t>(&protocol_);
  EXPECT_EQ(cpu_calls, (std::vector<Call>{{self, 0x20000, 0x10000, EFI_MEMORY_WT},
                                          {self, 0x30000, 0x10000, EFI_MEMORY_UC}}));
  EXPECT_EQ(AttributesAt(0x20000), EFI_MEMORY_WT);
  // The refused range starts right where the accepted one ends, so this also shows that the
  // accepted change stopped at 0x30000.
  EXPECT_EQ(AttributesAt(0x30000), 0u);
}

} // namespace
} // namespace sim::testing
