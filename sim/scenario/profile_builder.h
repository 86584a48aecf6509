// Building the machine's processors from a scenario's topology and processor profiles.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

// machine.topology, checked: 1 to 255 processors, at most 64 cores per package and 8 threads per
// core; the bit widths are those of the thread and core fields of the APIC IDs.
struct ScenarioTopology {
  uint32_t packages, cores, threads;
  uint32_t thread_bits, core_bits;
};
ScenarioTopology ReadScenarioTopology(const nlohmann::json& machine);

// machine: {"tsc_hz", "topology": {packages, cores_per_package, threads_per_core}, "profile":
// {...}, "processor_overrides": [{"processor": k, "profile": {...}}]}. Processor 0 is the BSP. APIC
// IDs follow the topology: thread bits, then core bits, then the package number.
MachineConfig BuildMachineConfig(const nlohmann::json& machine);

// Where a member of processor k's profile is given: the last processor_overrides entry for k that
// sets it ("machine.processor_overrides[2].profile"), else "machine.profile".
std::string ProfilePath(const nlohmann::json& machine, size_t k, const char* member);

// A profile whose changes name a cpuid_dump takes its CPUID from the dump: the members a dump gives
// (vendor, brand, signature, features, ...) and the CPUID overrides are dropped from the profile
// the changes are laid over, so that only those the changes themselves give replace the dump's.
void MakeRoomForCpuidDump(nlohmann::json& profile, const nlohmann::json& changes);

} // namespace sim
