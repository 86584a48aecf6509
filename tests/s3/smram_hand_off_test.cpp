// The hand-off buffer as the driver fills it, read back in SMRAM where the SMM side copied it, the
// buffer cleared after the SMI, and a SmramCpuNvs that earlier code left with other attributes.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/s3/os_hand_off.h"
#include "driver/s3/smram_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/smram_guard.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

// Each test brings the machine up first and then calls HandOff, which triggers the driver's
// hand-off. The tests then judge it by what remains: the variable, the SMI records, the boot-time
// buffer and the copy in SMRAM.
class SmramHandOff : public test::MpServicesFixture {
protected:
  // The SMM base protocol has to be there before the trigger, because installing the trigger
  // starts the hand-off at once. The ASSERT inside leaves only this helper, so a calling test goes
  // on after a failure here.
  void HandOff() {
    session_->firmware().InstallSmmBase();
    ASSERT_EQ(session_->firmware().InstallProtocol(HandOffTriggerProtocolGuid, &trigger_),
              EFI_SUCCESS);
  }
  // Gives nullptr when the variable does not exist. The pointer leads into the firmware's own map,
  // so it must not be used once the entry is erased or the session is reset.
  const sim::Variable* Nvs() {
    auto found =
        session_->firmware().variables.find(sim::VariableKey(SmramCpuDataGuid, "SmramCpuNvs"));
    return found == session_->firmware().variables.end() ? nullptr : &found->second;
  }
  uint64_t trigger_ = 0;
};

// SMRAM as the SMM side reads it.
std::vector<uint8_t> ReadSmramAsSmm(uint64_t address, uint64_t size) {
  // The guard has to live until the bytes are copied. The returned vector is built before the
  // guard goes out of scope, and callers work on that copy without SMRAM being open.
  sim::SmramOpenForSmm in_smm;
  const auto* bytes = reinterpret_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// Region offsets count from the start of the buffer, header included. Only the size given by the
// caller is compared, so a region's recorded length needs its own check.
bool SameBytes(uint64_t buffer, const SmramCpuDataHeader& header, size_t region, const void* from,
               size_t size) {
  return std::memcmp(reinterpret_cast<const void*>(buffer + header.RegionOffset[region]), from,
                     size) == 0;
}

TEST_F(SmramHandOff, BufferHoldsTheHeaderAndEveryRegionAsTheS3AreaHasThem) {
  BringUp();
  HandOff();
  const sim::Variable* variable = Nvs();
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable->attributes, SmramCpuNvsAttributes);
  ASSERT_EQ(variable->data.size(), sizeof(SmramCpuNvsData));
  SmramCpuNvsData nvs;
  std::memcpy(&nvs, variable->data.data(), sizeof nvs);
  ASSERT_EQ(session_->firmware().smm().copied_size(), uint64_t(nvs.BufferSize));
  // The buffer address comes from the variable, which outlives the SMI, so the cleared buffer can
  // still be found and compared with as many zeros.
  EXPECT_EQ(std::vector<uint8_t>(nvs.BufferSize, 0),
            std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(uint64_t(nvs.BufferAddress)),
                                 reinterpret_cast<const uint8_t*>(uint64_t(nvs.BufferAddress)) +
                                     nvs.BufferSize))
      << "the boot-time buffer still holds the CPU data after the SMI";
  const std::vector<uint8_t> smram = ReadSmramAsSmm(nvs.SmramDestination, nvs.BufferSize);
  const uint64_t copy = reinterpret_cast<uint64_t>(smram.data());

  SmramCpuDataHeader header;
  std::memcpy(&header, smram.data(), sizeof header);
  EXPECT_EQ(std::memcmp(&header.Guid, &SmramCpuDataGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(uint64_t(header.S3StructureAddress), reinterpret_cast<uint64_t>(S3Structure));
  EXPECT_EQ(std::memcmp(header.S3Structure, S3Structure, SmramS3StructureCopySize), 0);
  // Regions must touch, with the first right behind the header. With a 216-byte header and a
  // 10-byte GDT descriptor, the second region starts at 226.
  uint64_t end = sizeof header;
  for (size_t k = 0; k < SmramRegionCount; ++k) {
    EXPECT_EQ(uint64_t(header.RegionOffset[k]), end) << "region " << k;
    end += header.RegionSize[k];
  }
  EXPECT_EQ(uint64_t(nvs.BufferSize), end);

  const S3CpuDataArea& area = *S3CpuData;
  DescriptorRegister gdt = area.ApGdtDescriptor, idt = area.ApIdtDescriptor;
  // A descriptor's limit is the offset of its last byte, so a limit of 0x47 means 0x48 bytes.
  EXPECT_EQ(uint32_t(header.RegionSize[SmramRegionGdt]), gdt.Limit + 1u);
  EXPECT_EQ(uint32_t(header.RegionSize[SmramRegionIdt]), idt.Limit + 1u);
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionGdtDescriptor, &gdt, 10));
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionGdt, reinterpret_cast<const void*>(gdt.Base),
                        gdt.Limit + 1u));
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionIdt, reinterpret_cast<const void*>(idt.Base),
                        idt.Limit + 1u));
  const S3TableDirectory directory = area.MpData.TableDirectory;
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionTableDirectory, &directory, 12));
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionMsrTable,
                        reinterpret_cast<const void*>(uint64_t(directory.S3MsrTableAddress)),
                        16384));
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionMtrrTable,
                        reinterpret_cast<const void*>(uint64_t(directory.S3MtrrTableAddress)),
                        512));
  // For eight processors this region is 36 bytes, well within the 88-byte list it is compared
  // with.
  EXPECT_TRUE(SameBytes(copy, header, SmramRegionMicrocodeList, area.MicrocodeList,
                        header.RegionSize[SmramRegionMicrocodeList]));
}

// SmramCpuNvs planted by earlier code with other attributes (non-volatile) is deleted before the
// hand-off writes its own; when it cannot be deleted that is reported and no SMI is raised.
TEST_F(SmramHandOff, AnEarlierSmramCpuNvsOfOtherAttributesIsDeletedFirst) {
  for (bool delete_fails : {false, true}) {
    session_.reset();
    BringUp(delete_fails ? R"({"firmware": {"fail_set_variable": ["SmramCpuNvs"]}})" : "{}");
    const uint8_t planted[24] = {1, 2, 3};
    // Planting goes straight into the map, so the SetVariable failure set up for the second round
    // cannot stop it.
    session_->firmware().variables[sim::VariableKey(SmramCpuDataGuid, "SmramCpuNvs")] = {
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
        std::vector<uint8_t>(planted, planted + sizeof planted)};
    HandOff();
    const sim::Variable* variable = Nvs();
    ASSERT_NE(variable, nullptr);
    const std::vector<sim::SmiRecord>& smis = session_->firmware().smm().smis();
    std::vector<test::StatusCodeEntry> errors = test::ErrorCodes(session_->firmware());
    if (delete_fails) {
      // Non-volatile is 1 and boot-service access is 2, so 3 shows that the planted variable is
      // still there.
      EXPECT_EQ(variable->attributes, 3u);
      EXPECT_TRUE(smis.empty());
      EXPECT_EQ(errors, std::vector<test::StatusCodeEntry>({{0x80000002u, 0x00011035u, 3u}}));
    } else {
      EXPECT_EQ(variable->attributes, SmramCpuNvsAttributes);
      // This stops the test before smis[0] is read from an empty list.
      ASSERT_EQ(smis.size(), 1u);
      EXPECT_TRUE(smis[0].copied) << smis[0].verdict;
      EXPECT_TRUE(errors.empty());
    }
  }
}

} // namespace
