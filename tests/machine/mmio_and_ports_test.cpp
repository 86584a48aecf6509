// MMIO routing (memory, device models, unmapped addresses) and I/O port writes.
#include <gtest/gtest.h>

#include "driver/arch/primitives.h"
#include "sim/machine/machine.h"
#include "sim/machine/ram_device.h"

namespace sim {
namespace {

// The defaulted comparison lets a test compare a whole log, order included, with an expected
// vector.
struct Access {
  uint64_t address;
  unsigned size;
  uint64_t value;
  bool operator==(const Access&) const = default;
};

class RecordingDevice : public MmioDevice {
public:
  // A read is logged with value 0, since the device is handed none. It returns all eight bytes
  // whatever the size, so the accessors must cut the result down: 32 bits give 0x55667788, 16 give
  // 0x7788 and 8 give 0x88.
  uint64_t Read(uint64_t address, unsigned size) override {
    reads.push_back({address, size, 0});
    return 0x1122334455667788ull;
  }
  void Write(uint64_t address, unsigned size, uint64_t value) override {
    writes.push_back({address, size, value});
  }
  std::vector<Access> reads, writes;
};

// A page no device of the machine uses (its I/O APIC is at 0xFEC00000).
constexpr uint64_t kDevicePage = 0xFEA00000;

// The reads at 0xFFE and 0xFFF end exactly on the last byte of the 0x1000-byte mapping, so they
// still belong to the device and raise no hazard.
TEST(Mmio, DeviceSeesAbsoluteAddressAndSizeOfEachAccess) {
  Machine machine(MachineConfig{});
  RecordingDevice device;
  machine.MapMmio(kDevicePage, 0x1000, &device);
  MmioWrite32(kDevicePage, 0x10);
  EXPECT_EQ(MmioRead32(kDevicePage + 0x10), 0x55667788u);
  EXPECT_EQ(MmioRead16(kDevicePage + 0xFFE), 0x7788u);
  EXPECT_EQ(MmioRead8(kDevicePage + 0xFFF), 0x88u);
  EXPECT_EQ(device.writes, (std::vector<Access>{{kDevicePage, 4, 0x10}}));
  EXPECT_EQ(device.reads, (std::vector<Access>{{kDevicePage + 0x10, 4, 0},
                                               {kDevicePage + 0xFFE, 2, 0},
                                               {kDevicePage + 0xFFF, 1, 0}}));
  EXPECT_TRUE(machine.hazards().empty());
}

// Four reads and one write make the five hazards. The read at 0xFFE needs bytes up to 0x1001,
// beyond the mapping; it is refused whole, so the device sees none of it.
TEST(Mmio, UnmappedAccessIsAHazardAndReadsAllOnes) {
  Machine machine(MachineConfig{});
  RecordingDevice device;
  machine.MapMmio(kDevicePage, 0x1000, &device);
  EXPECT_EQ(MmioRead8(0xFED00000), 0xFFu);
  EXPECT_EQ(MmioRead16(0x40E), 0xFFFFu);                   // low memory that nobody mapped
  EXPECT_EQ(MmioRead32(kDevicePage + 0xFFE), 0xFFFFFFFFu); // runs past the device's end
  EXPECT_EQ(machine.MmioRead(0xFEB00000, 8), ~0ull);
  MmioWrite32(0xFEB000B0, 0);
  EXPECT_EQ(machine.hazards().size(), 5u);
  EXPECT_TRUE(device.reads.empty());
}

TEST(Mmio, LowMemoryDeviceServesTheBiosDataArea) {
  Machine machine(MachineConfig{});
  // The device covers everything from address 0 up to the start of simulated physical memory, so
  // the two ranges meet without overlapping.
  RamDevice low_memory(0, kPhysicalBase);
  machine.MapMmio(0, kPhysicalBase, &low_memory);
  // Little-endian order: the bytes C0 9F read back as the word 0x9FC0, and the byte at 0x40F is
  // the high half, 0x9F.
  const uint8_t ebda_segment[] = {0xC0, 0x9F};
  low_memory.Store(0x40E, ebda_segment, sizeof ebda_segment);
  EXPECT_EQ(MmioRead16(0x40E), 0x9FC0u);
  EXPECT_EQ(MmioRead8(0x40F), 0x9Fu);
  // An unaligned write. The value 0x0009F000 must land as the bytes 00 F0 09 00, which the
  // device's own Load then shows without going through MMIO routing.
  MmioWrite32(0x467, 0x9F000);
  uint8_t vector[4];
  low_memory.Load(0x467, vector, sizeof vector);
  EXPECT_EQ(vector[0], 0x00);
  EXPECT_EQ(vector[1], 0xF0);
  EXPECT_EQ(vector[2], 0x09);
  EXPECT_EQ(vector[3], 0x00);
  EXPECT_TRUE(machine.hazards().empty());
}

// The second mapping overlaps the upper half of the first, and the third begins in the last page
// of memory. Each costs one hazard and is dropped, so the earlier owner goes on answering in the
// contested range.
TEST(Mmio, MappingOverMemoryOrAnotherDeviceIsRefused) {
  Machine machine(MachineConfig{});
  RecordingDevice first, second;
  machine.MapMmio(kDevicePage, 0x1000, &first);
  machine.MapMmio(kDevicePage + 0x800, 0x1000, &second);
  machine.MapMmio(kPhysicalLimit - 0x1000, 0x2000, &second);
  EXPECT_EQ(machine.hazards().size(), 2u);
  MmioRead32(kDevicePage + 0x900);
  MmioRead32(kPhysicalLimit - 0x1000); // memory, not the device
  EXPECT_EQ(first.reads.size(), 1u);
  EXPECT_TRUE(second.reads.empty());
}

TEST(Ports, WritesAreLoggedWithSizeAndListenersSeeEachOne) {
  Machine machine(MachineConfig{});
  std::vector<uint32_t> heard;
  machine.OnPortWrite([&](const PortWrite& write) {
    // The listener runs with the writing processor still current, so it can ask which one made the
    // write.
    EXPECT_EQ(Machine::Current(), &machine.processor(0));
    heard.push_back(write.port);
  });
  IoWrite8(0xB2, 0xA5);
  IoWrite16(0x80, 0x1234);
  IoWrite32(0xCF8, 0x80000000);
  std::vector<PortWrite> writes = machine.port_writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].port, 0xB2);
  EXPECT_EQ(writes[0].size, 1u);
  EXPECT_EQ(writes[0].value, 0xA5u);
  EXPECT_EQ(writes[1].size, 2u);
  EXPECT_EQ(writes[1].value, 0x1234u);
  EXPECT_EQ(writes[2].port, 0xCF8);
  EXPECT_EQ(writes[2].size, 4u);
  EXPECT_EQ(writes[2].value, 0x80000000u);
  // Listeners are called in the order of the writes, once for each, whatever the size.
  EXPECT_EQ(heard, (std::vector<uint32_t>{0xB2, 0x80, 0xCF8}));
}

} // namespace
} // namespace sim
