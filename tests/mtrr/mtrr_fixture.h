// A powered-on machine whose processors have MTRRs, with the driver's address masks set up as the
// entry sets them, for the tests of the MTRR model and of SetMemoryAttributes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/mtrr/gcd_refresh.h"
#include "driver/uefi/dxe_services.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/platform/platform_cpu_info.h"
#include "sim/machine/address_width.h"
#include "sim/machine/machine.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/machine/mtrr_model.h"

namespace sim::testing {

// The cache-type bits of a memory-space descriptor's attributes: UC, WC, WT, WB and UCE.
constexpr uint64_t kCacheBits = 0x1F;

constexpr uint64_t kUc = 0, kWc = 1, kWt = 4, kWp = 5, kWb = 6;
constexpr uint64_t kMtrrOn = (1ull << 11) | (1ull << 10);

struct MtrrMachineShape {
  std::vector<uint32_t> vcnt = {8}; // one entry per processor
  uint8_t address_bits = 39;        // the processors' width and the platform record's
  // false: the processors lack CPUID leaf 0x80000008 and so have 36 bits (address_bits must be 36)
  bool address_size_leaf = true;
  uint64_t default_type = kMtrrOn | kUc;
  // MTRRCAP's bits above VCNT, one entry per processor; none: the fixed ranges and WC for all.
  std::vector<uint64_t> capability;
};

inline MachineConfig MtrrMachineConfig(const MtrrMachineShape& shape) {
  MachineConfig config;
  for (size_t k = 0; k < shape.vcnt.size(); ++k) {
    ProcessorConfig processor;
    processor.apic_id = static_cast<uint32_t>(2 * k);
    processor.profile.variable_mtrr_count = shape.vcnt[k];
    processor.profile.physical_address_bits = shape.address_bits;
    if (!shape.address_size_leaf) {
      processor.profile.cpuid[uint64_t{kLeafHighestExtended} << 32] = {0x80000004, 0, 0, 0};
    }
    processor.profile.msrs[kMtrrDefTypeMsr] = shape.default_type;
    if (k < shape.capability.size()) {
      processor.profile.msrs[kMtrrCapMsr] = shape.capability[k];
    }
    AddMtrrRegisters(processor.profile);
    config.processors.push_back(processor);
  }
  return config;
}

inline uint64_t PairMask(uint64_t length, uint8_t address_bits) {
  return (~(length - 1) & ((1ull << address_bits) - 1) & ~0xFFFull) | (1ull << 11);
}

class MtrrTest : public ::testing::Test {
protected:
  // Powers a machine of this shape on and sets the masks up with the platform's width.
  void PowerOn(const MtrrMachineShape& shape = {}, int platform_bits = -1) {
    machine_.reset();
    machine_ = std::make_unique<Machine>(MtrrMachineConfig(shape));
    bits_ = shape.address_bits;
    PlatformCpuInfo.PhysicalAddressBits =
        static_cast<UINT8>(platform_bits < 0 ? shape.address_bits : platform_bits);
    InitMtrrAddressMasks();
    GcdSyncPending = 0;
    ClearLogs();
  }

  void TearDown() override {
    if (machine_) {
      for (size_t k = 0; k < machine_->processor_count(); ++k) {
        EXPECT_TRUE(machine_->processor(k).faults.empty())
            << "processor " << k << ": " << machine_->processor(k).faults.front().what;
      }
    }
    machine_.reset();
  }

  Machine& machine() { return *machine_; }
  Processor& cpu(size_t k = 0) { return machine_->processor(k); }
  uint64_t Msr(uint32_t index, size_t k = 0) { return *cpu(k).Msr(index); }

  void SetPair(uint32_t pair, uint64_t base, uint64_t length, uint64_t type, size_t k = 0) {
    cpu(k).SetMsr(0x200 + 2 * pair, base | type);
    cpu(k).SetMsr(0x201 + 2 * pair, PairMask(length, bits_));
  }
  void SetAllFixed(uint64_t type, size_t k = 0) {
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      cpu(k).SetMsr(range.msr, type * 0x0101010101010101ull);
    }
  }

  ResolvedType Resolve(uint64_t address, size_t k = 0) {
    return ResolveMemoryType(ReadMtrrState(cpu(k)), address);
  }
  uint8_t TypeAt(uint64_t address, size_t k = 0) { return Resolve(address, k).type; }

  void ClearLogs() {
    for (size_t k = 0; k < machine_->processor_count(); ++k) {
      cpu(k).msr_writes.clear();
      cpu(k).register_writes.clear();
      cpu(k).instruction_trace.clear();
      cpu(k).wbinvd_count = cpu(k).invd_count = 0;
    }
  }

  std::vector<uint32_t> WrittenMsrs(size_t k = 0) {
    std::vector<uint32_t> indices;
    for (const MsrWrite& write : cpu(k).msr_writes) {
      indices.push_back(write.index);
    }
    return indices;
  }

  uint8_t bits_ = 39;

private:
  std::unique_ptr<Machine> machine_;
};

} // namespace sim::testing
