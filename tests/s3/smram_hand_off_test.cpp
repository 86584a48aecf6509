// The hand-off buffer as the driver fills it, read back through the variable that names it.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/s3/os_hand_off.h"
#include "driver/s3/smram_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

// Triggers the driver's OS hand-off against the simulated firmware and checks the memory it
// prepared. Each test brings the fixture up, installs the trigger protocol through HandOff and
// then looks the variable up through Nvs. That order matters, because the lookup gives null until
// the variable exists. The variable carries the buffer's address and size, so the regions
// themselves are read from that address and compared with the live S3 area.
class SmramHandOff : public test::MpServicesFixture {
protected:
  void HandOff() {
    // A fatal assertion here ends HandOff alone and not the calling test, so the tests check the
    // variable for null themselves.
    ASSERT_EQ(session_->firmware().InstallProtocol(HandOffTriggerProtocolGuid, &trigger_),
              EFI_SUCCESS);
  }
  const sim::Variable* Nvs() {
    auto found =
        session_->firmware().variables.find(sim::VariableKey(SmramCpuDataGuid, "SmramCpuNvs"));
    // The pointer leads into the session's own variable map, so it must not outlive the session or
    // the entry.
    return found == session_->firmware().variables.end() ? nullptr : &found->second;
  }
  uint64_t trigger_ = 0;
};

bool SameBytes(uint64_t buffer, const SmramCpuDataHeader& header, size_t region, const void* from,
               size_t size) {
  // Region offsets count from the start of the buffer, whose address is used directly as a host
  // pointer.
  return std::memcmp(reinterpret_cast<const void*>(buffer + header.RegionOffset[region]), from,
                     size) == 0;
}

TEST_F(SmramHandOff, BufferHoldsTheHeaderAndEveryRegionAsTheS3AreaHasThem) {
  BringUp();
  HandOff();
  const sim::Variable* variable = Nvs();
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable->attributes, SmramCpuNvsAttributes);
  // Checked before the copy below, which reads sizeof nvs bytes however many the variable holds.
  ASSERT_EQ(variable->data.size(), sizeof(SmramCpuNvsData));
  SmramCpuNvsData nvs;
  std::memcpy(&nvs, variable->data.data(), sizeof nvs);

  SmramCpuDataHeader header;
  std::memcpy(&header, reinterpret_cast<const void*>(nvs.BufferAddress), sizeof header);
  EXPECT_EQ(std::memcmp(&header.Guid, &SmramCpuDataGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(uint64_t(header.S3StructureAddress), reinterpret_cast<uint64_t>(S3Structure));
  EXPECT_EQ(std::memcmp(header.S3Structure, S3Structure, SmramS3StructureCopySize), 0);
  // Regions leave no gaps: the first starts behind the 216-byte header, its 10 bytes put the
  // second at 226, and the final sum must equal the buffer size.
  uint64_t end = sizeof header;
  for (size_t k = 0; k < SmramRegionCount; ++k) {
    EXPECT_EQ(uint64_t(header.RegionOffset[k]), end) << "region " << k;
    end += header.RegionSize[k];
  }
  EXPECT_EQ(uint64_t(nvs.BufferSize), end);

  const S3CpuDataArea& area = *S3CpuData;
  DescriptorRegister gdt = area.ApGdtDescriptor, idt = area.ApIdtDescriptor;
  // A descriptor limit is the offset of the last byte, so a limit of 0x47 means a table of 0x48
  // bytes.
  EXPECT_EQ(uint32_t(header.RegionSize[SmramRegionGdt]), gdt.Limit + 1u);
  EXPECT_EQ(uint32_t(header.RegionSize[SmramRegionIdt]), idt.Limit + 1u);
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionGdtDescriptor, &gdt, 10));
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionGdt,
                        reinterpret_cast<const void*>(gdt.Base), gdt.Limit + 1u));
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionIdt,
                        reinterpret_cast<const void*>(idt.Base), idt.Limit + 1u));
  const S3TableDirectory directory = area.MpData.TableDirectory;
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionTableDirectory, &directory, 12));
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionMsrTable,
                        reinterpret_cast<const void*>(uint64_t(directory.S3MsrTableAddress)),
                        16384));
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionMtrrTable,
                        reinterpret_cast<const void*>(uint64_t(directory.S3MtrrTableAddress)),
                        512));
  // The length comes from the region while the area's list copy holds 88 bytes, so this comparison
  // suits at most 21 processors; 22 would make the region 92 bytes long.
  EXPECT_TRUE(SameBytes(nvs.BufferAddress, header, SmramRegionMicrocodeList, area.MicrocodeList,
                        header.RegionSize[SmramRegionMicrocodeList]));
}

// Without the SMM base protocol there is no SMRAM destination: the variable still says what was
// prepared, with destination 0.
TEST_F(SmramHandOff, WithoutSmramPoolTheVariableNamesNoDestination) {
  BringUp();
  HandOff();
  const sim::Variable* variable = Nvs();
  ASSERT_NE(variable, nullptr);
  SmramCpuNvsData nvs;
  std::memcpy(&nvs, variable->data.data(), sizeof nvs);
  EXPECT_EQ(uint64_t(nvs.SmramDestination), 0u);
  EXPECT_NE(uint64_t(nvs.BufferAddress), 0u);
}

} // namespace
