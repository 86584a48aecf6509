// The processor's side of a microcode update: what it checks in the patch whose update data
// address is written to MSR 0x79 before it takes the patch's revision.
#include "sim/machine/microcode_update.h"

#include <cstring>

#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr uint64_t kHeaderSize = 48;
constexpr uint32_t kHeaderVersion = 1;
constexpr uint32_t kDefaultTotalSize = 2048;
constexpr uint64_t kExtendedHeaderSize = 20;
constexpr uint64_t kExtendedEntrySize = 12;
// The processor reads no more than this of a patch, whatever its header claims.
constexpr uint64_t kLargestPatch = 16ull << 20;
constexpr uint32_t kPlatformIdMsr = 0x17;
constexpr uint64_t kUpdateDataAlignment = 16;

uint32_t Word(uint64_t address) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

bool SumsToZero(uint64_t address, uint64_t bytes) {
  uint32_t sum = 0;
  for (uint64_t offset = 0; offset < bytes; offset += 4) {
    sum += Word(address + offset);
  }
  return sum == 0;
}

struct Patch {
  uint64_t address;
  uint32_t revision, signature, checksum, flags;
  uint64_t data_size, total_size;
};

// The patch's header fields when its sizes describe memory that exists.
std::optional<Patch> ReadPatch(uint64_t data_address) {
  if (data_address < kHeaderSize || !Machine::IsMemory(data_address - kHeaderSize, kHeaderSize)) {
    return std::nullopt;
  }
  uint64_t header = data_address - kHeaderSize;
  if (Word(header) != kHeaderVersion) {
    return std::nullopt;
  }
  Patch patch{header,
              Word(header + 4),
              Word(header + 12),
              Word(header + 16),
              Word(header + 24),
              Word(header + 28),
              Word(header + 32)};
  if (patch.data_size == 0) {
    patch.total_size = kDefaultTotalSize;
    patch.data_size = kDefaultTotalSize - kHeaderSize;
  }
  if (patch.data_size % 4 != 0 || patch.total_size % 4 != 0 ||
      patch.total_size < kHeaderSize + patch.data_size || patch.total_size > kLargestPatch ||
      !Machine::IsMemory(header, patch.total_size)) {
    return std::nullopt;
  }
  return patch;
}

bool FlagHas(uint32_t flags, uint32_t platform) {
  return ((flags >> platform) & 1) != 0;
}

// An entry holds the checksum the header would have if it named the entry's processor: with the
// header summing to 0, the patch as that processor sees it sums to 0 exactly when the entry's
// signature, flags and checksum sum to what the header's do.
bool EntryChecksumHolds(const Patch& patch, uint64_t entry) {
  uint32_t header_words = patch.signature + patch.flags + patch.checksum;
  uint32_t entry_words = Word(entry) + Word(entry + 4) + Word(entry + 8);
  return header_words == entry_words;
}

bool ExtendedTableNames(const Patch& patch, uint32_t signature, uint32_t platform) {
  uint64_t table = patch.address + kHeaderSize + patch.data_size;
  uint64_t table_size = patch.total_size - kHeaderSize - patch.data_size;
  if (table_size < kExtendedHeaderSize || !SumsToZero(table, table_size)) {
    return false;
  }
  uint64_t count = Word(table);
  if (count > (table_size - kExtendedHeaderSize) / kExtendedEntrySize) {
    return false;
  }
  for (uint64_t i = 0; i < count; i++) {
    uint64_t entry = table + kExtendedHeaderSize + i * kExtendedEntrySize;
    if (Word(entry) == signature && FlagHas(Word(entry + 4), platform) &&
        EntryChecksumHolds(patch, entry)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<std::string> MicrocodeTriggerRefusal(uint64_t data_address) {
  if (data_address % kUpdateDataAlignment != 0) {
    return std::string("microcode update data not 16-byte aligned");
  }
  return std::nullopt;
}

void Processor::LoadMicrocodeUpdate(uint64_t data_address) {
  MicrocodeLoad load{data_address, false, 0};
  std::optional<Patch> patch = ReadPatch(data_address);
  if (patch && !profile_.rejects_microcode &&
      SumsToZero(patch->address, kHeaderSize + patch->data_size)) {
    uint32_t signature = Cpuid(1, 0).Eax;
    uint32_t platform = uint32_t((Msr(kPlatformIdMsr).value_or(0) >> 50) & 7);
    bool names_this_processor =
        (patch->signature == signature && FlagHas(patch->flags, platform)) ||
        ExtendedTableNames(*patch, signature, platform);
    if (names_this_processor) {
      load.accepted = true;
      load.revision = patch->revision;
      microcode_revision = patch->revision;
    }
  }
  microcode_loads.push_back(load);
}

} // namespace sim
