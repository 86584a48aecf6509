// Builds microcode update patches in the standard format for tests: a 48-byte header, update data,
// and an optional extended signature table, with every checksum made right unless a test breaks it
// on purpose afterwards. An extended entry's checksum is the header checksum the patch would carry
// if its header named that entry's signature and flags, as in the update files processor makers
// publish.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test {

struct ExtendedEntry {
  uint32_t signature;
  uint32_t flags;
};

struct PatchLayout {
  uint32_t revision = 0x30;
  uint32_t signature = 0x000A0671;
  uint32_t flags = 0x2;    // platform ID 1, as in the default profile
  uint32_t data_size = 64; // 0: a 2048-byte patch
  std::vector<ExtendedEntry> extended;
};

// Byte offsets of the header fields.
constexpr size_t kHeaderVersion = 0, kRevision = 4, kSignature = 12, kChecksum = 16, kFlags = 24,
                 kDataSize = 28, kTotalSize = 32, kHeaderBytes = 48;
constexpr size_t kExtendedHeaderBytes = 20, kExtendedEntryBytes = 12;

inline uint32_t GetWord(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline void SetWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

inline uint32_t WordSum(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
  uint32_t sum = 0;
  for (size_t at = offset; at < offset + length; at += 4) {
    sum += GetWord(bytes, at);
  }
  return sum;
}

// Makes the words of [offset, offset + length) sum to 0 by adjusting the word at checksum_at.
inline void FixSum(std::vector<uint8_t>& bytes, size_t offset, size_t length, size_t checksum_at) {
  SetWord(bytes, checksum_at, 0);
  SetWord(bytes, checksum_at, 0u - WordSum(bytes, offset, length));
}

inline size_t ExtendedTableOffset(const PatchLayout& layout) {
  return kHeaderBytes + layout.data_size;
}

// The header and data checksum, over 2048 bytes for a data size of 0.
inline void FixHeaderChecksum(std::vector<uint8_t>& patch) {
  uint32_t data_size = GetWord(patch, kDataSize);
  FixSum(patch, 0, data_size == 0 ? 2048 : kHeaderBytes + data_size, kChecksum);
}

// Recomputes every extended entry's checksum from the header as it now stands, then the table's.
inline void FixExtendedChecksums(std::vector<uint8_t>& patch) {
  size_t base = kHeaderBytes + GetWord(patch, kDataSize);
  if (GetWord(patch, kDataSize) == 0 || patch.size() <= base) {
    return;
  }
  uint32_t header_words =
      GetWord(patch, kSignature) + GetWord(patch, kFlags) + GetWord(patch, kChecksum);
  for (size_t i = 0, entry = base + kExtendedHeaderBytes;
       i < GetWord(patch, base) && entry + kExtendedEntryBytes <= patch.size();
       i++, entry += kExtendedEntryBytes) {
    SetWord(patch, entry + 8, header_words - GetWord(patch, entry) - GetWord(patch, entry + 4));
  }
  FixSum(patch, base, patch.size() - base, base + 4);
}

inline std::vector<uint8_t> BuildPatch(const PatchLayout& layout) {
  size_t body = layout.data_size == 0 ? 2048 : kHeaderBytes + layout.data_size;
  size_t table = layout.extended.empty() || layout.data_size == 0
                     ? 0
                     : kExtendedHeaderBytes + kExtendedEntryBytes * layout.extended.size();
  std::vector<uint8_t> patch(body + table);
  SetWord(patch, kHeaderVersion, 1);
  SetWord(patch, kRevision, layout.revision);
  SetWord(patch, 8, 0x20261222); // date
  SetWord(patch, kSignature, layout.signature);
  SetWord(patch, kFlags, layout.flags);
  SetWord(patch, kDataSize, layout.data_size);
  SetWord(patch, kTotalSize, layout.data_size == 0 ? 0 : uint32_t(patch.size()));
  for (size_t at = kHeaderBytes; at < body; at += 4) {
    SetWord(patch, at, uint32_t(at * 2654435761u) ^ layout.revision); // update data
  }
  FixHeaderChecksum(patch);
  if (table != 0) {
    size_t base = ExtendedTableOffset(layout);
    SetWord(patch, base, uint32_t(layout.extended.size()));
    for (size_t i = 0; i < layout.extended.size(); i++) {
      size_t entry = base + kExtendedHeaderBytes + i * kExtendedEntryBytes;
      SetWord(patch, entry, layout.extended[i].signature);
      SetWord(patch, entry + 4, layout.extended[i].flags);
    }
    FixExtendedChecksums(patch);
  }
  return patch;
}

} // namespace test
