// The layout of the SMRAM hand-off buffer: region sizes from the S3 area, offsets one after
// another behind the 216-byte header, and the microcode list region that outgrows its source.
#include <gtest/gtest.h>

#include <vector>

#include "driver/s3/smram_layout.h"
#include "tests/support/microcode_patch_builder.h"

namespace {

struct AreaFixture {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(sizeof(S3CpuDataArea));
  std::vector<std::vector<uint8_t>> patches;

  S3CpuDataArea* area() { return reinterpret_cast<S3CpuDataArea*>(bytes.data()); }

  AreaFixture(uint16_t gdt_limit, uint16_t idt_limit, uint32_t cpus) {
    S3CpuDataArea* a = area();
    a->ApGdtDescriptor.Limit = gdt_limit;
    a->ApIdtDescriptor.Limit = idt_limit;
    a->Structure.NumberOfCpus = cpus;
    a->Structure.TableDirectoryAddress = reinterpret_cast<uint64_t>(&a->MpData.TableDirectory);
    a->Structure.MicrocodeListAddress = reinterpret_cast<uint64_t>(a->MicrocodeList);
  }
  void AddPatch(uint32_t data_size) {
    test::PatchLayout layout;
    layout.data_size = data_size;
    patches.push_back(test::BuildPatch(layout));
    size_t slot = patches.size() - 1;
    area()->MicrocodeList[slot] = reinterpret_cast<uint64_t>(patches.back().data());
  }
};

TEST(SmramLayout, RegionsFollowTheHeaderOneAfterAnother) {
  AreaFixture fixture(0x47, 0xFFF, 8);
  fixture.AddPatch(0);    // data size 0: a 2048-byte patch
  fixture.AddPatch(1024); // 48-byte header and 1024 bytes of data
  SmramRegionSource regions[SmramRegionCount];
  DescribeSmramRegions(fixture.area(), regions);
  SmramCpuDataHeader header = {};
  uint64_t total = LayOutSmramCpuData(regions, &header);

  const uint64_t offsets[SmramRegionCount] = {216, 226, 298, 308, 4404, 4416, 20800, 21312, 21348};
  const uint32_t sizes[SmramRegionCount] = {10, 0x48, 10, 0x1000, 12, 16384, 512, 36, 2048 + 1072};
  for (size_t k = 0; k < SmramRegionCount; ++k) {
    EXPECT_EQ(uint64_t(header.RegionOffset[k]), offsets[k]) << "region " << k;
    EXPECT_EQ(uint32_t(header.RegionSize[k]), sizes[k]) << "region " << k;
  }
  EXPECT_EQ(total, 21348u + 2048 + 1072);
  EXPECT_EQ(regions[SmramRegionMicrocodeList].CopySize, 36u);
  EXPECT_EQ(regions[SmramRegionGdtDescriptor].Source, &fixture.area()->ApGdtDescriptor);
}

// Past 21 processors the region is longer than the 88-byte list copy at the end of the area: the
// copy stops at the list, and the rest of the region is zeros.
TEST(SmramLayout, MicrocodeListRegionNeverReadsPastTheListCopy) {
  struct Case {
    uint32_t cpus;
    uint32_t size;
    uint64_t copied;
  };
  for (const Case& c : {Case{1, 8, 8}, Case{21, 88, 88}, Case{22, 92, 88}, Case{64, 260, 88}}) {
    AreaFixture fixture(0x47, 0xFFF, c.cpus);
    SmramRegionSource regions[SmramRegionCount];
    DescribeSmramRegions(fixture.area(), regions);
    EXPECT_EQ(regions[SmramRegionMicrocodeList].Size, c.size) << c.cpus << " processors";
    EXPECT_EQ(regions[SmramRegionMicrocodeList].CopySize, c.copied) << c.cpus << " processors";
    EXPECT_EQ(regions[SmramRegionMicrocodeList].Source, fixture.area()->MicrocodeList);
  }
}

TEST(SmramLayout, PatchSizesFollowTheListUpToItsFirstZero) {
  AreaFixture fixture(0x47, 0xFFF, 2);
  EXPECT_EQ(MicrocodePatchesSize(fixture.area()), 0u);
  fixture.AddPatch(0);
  fixture.AddPatch(0);
  fixture.AddPatch(0);
  fixture.area()->MicrocodeList[1] = 0; // the list ends at the first 0, before the third patch
  EXPECT_EQ(MicrocodePatchesSize(fixture.area()), 2048u);
}

} // namespace
