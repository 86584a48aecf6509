// Bytes placed so that they end exactly where an inaccessible page begins: a read past their end
// faults at once instead of reading whatever lies behind them.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test {

class GuardedBytes {
public:
  explicit GuardedBytes(const std::vector<uint8_t>& bytes) {
    constexpr size_t kPage = 4096;
    size_t room = (bytes.size() + kPage - 1) / kPage * kPage;
    mapped_size_ = room + kPage;
    void* base =
        mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      throw std::runtime_error("cannot map guarded bytes");
    }
    base_ = static_cast<uint8_t*>(base);
    mprotect(base_ + room, kPage, PROT_NONE);
    start_ = base_ + room - bytes.size();
    std::memcpy(start_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(base_, mapped_size_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  uint64_t address() const { return reinterpret_cast<uint64_t>(start_); }

private:
  uint8_t* base_ = nullptr;
  uint8_t* start_ = nullptr;
  size_t mapped_size_ = 0;
};

} // namespace test
