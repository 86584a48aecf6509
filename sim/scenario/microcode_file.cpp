// Reading a microcode update file and checking that it holds the whole patch its header declares.
#include "sim/scenario/microcode_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {
namespace {

constexpr size_t kHeaderSize = 48;
constexpr uint64_t kDefaultTotalSize = 2048;

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

} // namespace

std::vector<uint8_t> ReadMicrocodeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("platform.microcode: cannot read " + path);
  }
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  if (bytes.size() < kHeaderSize) {
    throw std::runtime_error("platform.microcode: " + path + " has " +
                             std::to_string(bytes.size()) +
                             " bytes, fewer than a 48-byte patch header");
  }
  uint32_t data_size = Word(bytes, 28);
  uint64_t declared = data_size == 0 ? kDefaultTotalSize : Word(bytes, 32);
  if (bytes.size() < declared) {
    throw std::runtime_error("platform.microcode: " + path + " is truncated: it has " +
                             std::to_string(bytes.size()) + " bytes and its header declares " +
                             std::to_string(declared));
  }
  return bytes;
}

void ResolveMicrocodePaths(nlohmann::json& document, const std::string& directory) {
  if (!document.is_object() || !document.contains("platform") ||
      !document["platform"].is_object() || !document["platform"].contains("microcode") ||
      !document["platform"]["microcode"].is_array()) {
    return;
  }
  for (nlohmann::json& path : document["platform"]["microcode"]) {
    if (path.is_string() && std::filesystem::path(path.get<std::string>()).is_relative()) {
      path = (std::filesystem::path(directory) / path.get<std::string>()).string();
    }
  }
}

} // namespace sim
