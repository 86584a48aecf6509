// Reading a microcode update file and checking that it holds the whole patch its header declares.
#include "sim/scenario/microcode_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/scenario/bounded_read.h"
#include "sim/scenario/scenario_error.h"

namespace sim {
namespace {

constexpr size_t kHeaderSize = 48;
constexpr uint64_t kDefaultTotalSize = 2048;

// Copies the bytes instead of casting the pointer, so alignment does not matter. The caller must
// make sure that offset + 4 lies within bytes.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

} // namespace

std::vector<uint8_t> ReadMicrocodeFile(const std::string& path, const std::string& where,
                                       uint64_t budget) {
  // The system would take the name only up to a NUL, and so read another file than the one named.
  if (path.find('\0') != std::string::npos) {
    throw ScenarioError(where, "the path holds a NUL character, which no file name has");
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // Tested before the error code, which may be set for a missing file too; the other order could
  // hide this clearer message.
  if (status.type() == std::filesystem::file_type::not_found) {
    throw ScenarioError(where, path + " does not exist");
  }
  if (error) {
    throw ScenarioError(where, "cannot read " + path + ": " + error.message());
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw ScenarioError(where, path + " is not a regular file");
  }
  // The smaller limit wins: with 10 MiB of the scenario's budget left, a file of 12 MiB is refused
  // although a single file may have 16 MiB.
  const uint64_t limit = std::min(kLargestMicrocodeFile, budget);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ScenarioError(where, "cannot read " + path);
  }
  std::vector<uint8_t> bytes = ReadAtMost(in, limit);
  if (in.bad()) {
    throw ScenarioError(where, "cannot read " + path);
  }
  // Works because ReadAtMost can return more than limit bytes; cut off exactly at the limit, a
  // file that is too large would look like one that fits.
  if (bytes.size() > limit) {
    throw ScenarioError(where, path + " holds more than " + std::to_string(limit) +
                                   " bytes, more than any patch (or the scenario's patches "
                                   "together) may have");
  }
  // Must come before the header is read: the words at offsets 28 and 32 need 36 bytes.
  if (bytes.size() < kHeaderSize) {
    throw ScenarioError(where, path + " has " + std::to_string(bytes.size()) +
                                   " bytes, fewer than a 48-byte patch header");
  }
  uint32_t data_size = Word(bytes, 28);
  // With a data size of 0 the total size field is ignored and 2048 taken. A file longer than the
  // declared size passes and is returned whole.
  uint64_t declared = data_size == 0 ? kDefaultTotalSize : Word(bytes, 32);
  if (bytes.size() < declared) {
    throw ScenarioError(where, path + " is truncated: it has " + std::to_string(bytes.size()) +
                                   " bytes and its header declares " + std::to_string(declared));
  }
  return bytes;
}

void ResolveMicrocodePaths(nlohmann::json& document, const std::string& directory) {
  // The checks run from the outside in, because operator[] on a non-const JSON object would insert
  // a missing key as null and so change the document.
  if (!document.is_object() || !document.contains("platform") ||
      !document["platform"].is_object() || !document["platform"].contains("microcode") ||
      !document["platform"]["microcode"].is_array()) {
    return;
  }
  for (nlohmann::json& path : document["platform"]["microcode"]) {
    // Absolute paths and entries that are not strings stay as they are. With directory "scn",
    // "ucode/a.bin" becomes "scn/ucode/a.bin".
    if (path.is_string() && std::filesystem::path(path.get<std::string>()).is_relative()) {
      path = (std::filesystem::path(directory) / path.get<std::string>()).string();
    }
  }
}

} // namespace sim
