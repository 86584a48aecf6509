// The embedded default scenario: a two-package machine of two cores with two threads each, 2 GiB
// of RAM, MTRRs as a boot phase leaves them (RAM write-back, the legacy video hole uncached, the
// option-ROM area write-protected, everything above RAM uncached), processors whose CPUID leaf 2
// names 32 KB first-level data and instruction caches, a 256 KB second-level and a 2 MB
// third-level cache, a platform record and platform CPU protocol settings of a typical board (the
// processor counts of both follow the topology, see topology_counts.h), and
// a BSP left on a GDT laid out as the driver's own (64-bit code at 0x38, data at 0x30), an SMM
// side with an 8 MiB TSEG at the top of RAM, and no legacy BIOS support (a UEFI boot).
#include "sim/scenario/scenario.h"

namespace sim {

const char* DefaultScenarioText() {
  return R"json(
{
  "machine": {
    "tsc_hz": 2400000000,
    "topology": {"packages": 2, "cores_per_package": 2, "threads_per_core": 2},
    "memory": [
      {"base": "0x10000", "length": "0x90000"},
      {"base": "0x100000", "length": "0x7FE00000"}
    ],
    "profile": {
      "name": "Qorix Q7 2400",
      "vendor": "GenuineQorix",
      "brand": "       Qorix(R) Q7-2400 Processor @ 2.40GHz",
      "signature": "0x000A0671",
      "features_ecx": "0x00200060",
      "features_edx": "0x178BFBFF",
      "variable_mtrr_count": 8,
      "x2apic_capable": false,
      "physical_address_bits": 39,
      "microcode_revision": "0x2A",
      "msrs": {
        "0x17": "0x0004000000000000",
        "0x1B": "0xFEE00800",
        "0x3A": "0x0",
        "0x79": "0x0",
        "0x8B": "0x0",
        "0xE2": "0x0",
        "0xE4": "0x0",
        "0x179": "0x8",
        "0x198": "0x0000180000001800",
        "0x1A0": "0x89",
        "0x1AA": "0x0",
        "0x200": "0x6", "0x201": "0x7F80000800",
        "0x202": "0x0", "0x203": "0x0", "0x204": "0x0", "0x205": "0x0",
        "0x206": "0x0", "0x207": "0x0", "0x208": "0x0", "0x209": "0x0",
        "0x20A": "0x0", "0x20B": "0x0", "0x20C": "0x0", "0x20D": "0x0",
        "0x20E": "0x0", "0x20F": "0x0",
        "0x250": "0x0606060606060606",
        "0x258": "0x0606060606060606",
        "0x259": "0x0",
        "0x268": "0x0505050505050505", "0x269": "0x0505050505050505",
        "0x26A": "0x0505050505050505", "0x26B": "0x0505050505050505",
        "0x26C": "0x0505050505050505", "0x26D": "0x0505050505050505",
        "0x26E": "0x0505050505050505", "0x26F": "0x0505050505050505",
        "0x2FF": "0xC00"
      },
      "cpuid": {
        "0x2": ["0x21302C01", "0x0000D7F0", "0x0", "0x00C30000"]
      }
    },
    "processor_overrides": []
  },
  "platform": {
    "platform_cpu_info": {
      "source": "variable",
      "size": 272,
      "fields": {
        "VariantCode": 0,
        "SelectionSignatureByte2": "0x0A",
        "SelectionSignatureByte1": "0x06",
        "SelectionSignatureByte0": "0x71",
        "CacheDescriptors": ["0x2C", "0x30", "0x7D", "0x22", "0x00"],
        "FeatureWord0": "0x178BFBFF",
        "FeatureWord1": "0x0000C080",
        "Capable200": 0,
        "Capable040": 1,
        "Capable008": 1,
        "Capable001": 1,
        "Capable002": 1,
        "Capable400": 1,
        "Capable004": 1,
        "FeatureWord2": "0x0",
        "FeatureWord3": "0x0",
        "FeatureWord4": "0x0",
        "FeatureWord5": "0x0",
        "ThreadCountValid": 1,
        "MaxCState": 3,
        "PhysicalAddressBits": 39,
        "FeatureControlBit3": 0
      }
    },
    "protocol": {
      "bytes": {"0x00": 1, "0x20": 0, "0x21": 1, "0x58": 0, "0x5C": 0},
      "dwords": {"0x60": 0, "0x64": 0, "0x98": "0x0", "0xA0": 0},
      "processor_counts_status": "success",
      "processor_answer": {
        "status": "success",
        "socket_type": 1,
        "max_core_frequency": "0x00060960",
        "max_fsb_frequency": "0x00060064",
        "core_frequency_list": 0,
        "fsb_frequency_list": 0,
        "asset_tag": "Processor asset tag"
      }
    },
    "microcode": []
  },
  "firmware": {
    "absent_protocols": [],
    "fail_allocation": 0,
    "smm_base": "never",
    "memory_test": "after_entry",
    "in_smm": false,
    "metronome_tick_100ns": 10,
    "hob_list": true,
    "dxe_services": true,
    "smm": {"smram": [{"size": "0x800000"}], "allocate_pool": "succeeds"},
    "legacy_bios": {"present": false, "ebda_segment": "0x9C00", "ebda_kib": 4},
    "entry_segments": {
      "gdt": ["0x0", "0x00CF92000000FFFF", "0x00AF9A000000FFFF", "0x00CF92000000FFFF",
              "0x00CF9A000000FFFF", "0x0", "0x00CF92000000FFFF", "0x00AF9A000000FFFF", "0x0"],
      "cs": "0x38",
      "ss": "0x30"
    }
  },
  "actions": []
}
)json";
}

} // namespace sim
