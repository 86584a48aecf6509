// A booted default machine whose memory test protocol the driver can use to place and fill a
// wake-up buffer with its own functions. The protocol is handed to the driver without being
// installed: its installation would run the whole multiprocessor start-up first.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/s3_cpu_data.h"
#include "tests/support/scenario_fixture.h"

namespace test {

// Packed fields are compared by value: a reference to one may be misaligned.
template <typename T> T Value(T field) {
  return field;
}

class WakeUpFixture : public ::testing::Test {
protected:
  void Boot(const std::string& overrides = "{}") { BootScenario(ScenarioWith(overrides)); }
  void BootScenario(sim::Scenario scenario) {
    scenario.memory_test_after_entry = false;
    session_ = std::make_unique<sim::Session>(scenario);
    ASSERT_EQ(session_->Boot(), EFI_SUCCESS);
    MemoryTestProtocol = session_->firmware().MemoryTestInterface();
  }

  // The buffer as MP start-up prepares it, with the BSP's CR3 set to PageTables and its IDTR
  // naming bsp_idt_, whose bytes count up so that any moved or changed byte shows. The stack area
  // is recorded where MP start-up records it: its address in the S3 CPU structure, its slot count
  // as MaximumNumberOfCpus.
  void Prepare(uint64_t processor_count, uint64_t procedure, uint64_t page_tables = 0x1000) {
    sim::Processor& bsp = session_->machine().processor(0);
    bsp.cr3 = page_tables;
    for (size_t k = 0; k < bsp_idt_.size(); ++k) {
      bsp_idt_[k] = uint8_t(k * 7 + 1);
    }
    bsp.idtr = DescriptorRegister{uint16_t(bsp_idt_.size() - 1),
                                  reinterpret_cast<uint64_t>(bsp_idt_.data())};
    ASSERT_EQ(PrepareWakeUpBuffer(&buffer_, &stacks_, processor_count), EFI_SUCCESS);
    ASSERT_EQ(CopyDescriptorTablesForAps(&S3CpuData->ApGdtDescriptor, &S3CpuData->ApIdtDescriptor),
              EFI_SUCCESS);
    ASSERT_EQ(FillStartupData(buffer_ + 0xC00, stacks_, procedure, buffer_), EFI_SUCCESS);
    S3CpuData->Structure.StackAreaAddress = stacks_;
    S3CpuData->MpData.MaximumNumberOfCpus = processor_count;
  }

  WakeUpBufferPage& page() { return *reinterpret_cast<WakeUpBufferPage*>(buffer_); }

  void TearDown() override {
    if (session_ && !hazards_expected_) {
      std::vector<std::string> hazards = session_->machine().hazards();
      EXPECT_TRUE(hazards.empty()) << hazards.front();
    }
  }

  std::unique_ptr<sim::Session> session_;
  bool hazards_expected_ = false;
  EFI_PHYSICAL_ADDRESS buffer_ = 0;
  EFI_PHYSICAL_ADDRESS stacks_ = 0;
  std::vector<uint8_t> bsp_idt_ = std::vector<uint8_t>(256 * 16);
};

} // namespace test
