// Machines for the tests: n processors with APIC IDs 0, 2, 4, ... in one package.
#pragma once

#include "sim/machine/machine.h"

namespace sim::testing {

inline MachineConfig ProcessorsConfig(size_t count) {
  MachineConfig config;
  for (size_t k = 0; k < count; ++k) {
    ProcessorConfig processor;
    processor.apic_id = static_cast<uint32_t>(2 * k);
    config.processors.push_back(processor);
  }
  return config;
}

} // namespace sim::testing
