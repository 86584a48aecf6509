// Every driver source of the host build is compiled with sim/driver_sections.h, which puts its
// writable globals into the sections driver_data and driver_bss; the linker brackets each section
// with __start_ and __stop_ symbols. Weak, so that an empty section links as a null range.
#include "sim/machine/driver_image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
extern uint8_t __start_driver_data[] __attribute__((weak));
extern uint8_t __stop_driver_data[] __attribute__((weak));
extern uint8_t __start_driver_bss[] __attribute__((weak));
extern uint8_t __stop_driver_bss[] __attribute__((weak));
}

namespace sim {
namespace {

size_t Length(const uint8_t* start, const uint8_t* stop) {
  return start == nullptr ? 0 : static_cast<size_t>(stop - start);
}

// The sections hold the sanitizers' redzones between the globals, which a checked access (or an
// intercepted memcpy) would report; the volatile byte loop is neither checked nor turned into
// memcpy.
__attribute__((no_sanitize("address", "thread"))) void
CopyBytes(volatile uint8_t* to, const volatile uint8_t* from, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    to[i] = from[i];
  }
}

__attribute__((no_sanitize("address", "thread"))) void ZeroBytes(volatile uint8_t* to,
                                                                 size_t length) {
  for (size_t i = 0; i < length; ++i) {
    to[i] = 0;
  }
}

// Taken once, before any machine ran driver code: the image's initialised data as loaded.
const std::vector<uint8_t>& LoadTimeData() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> snapshot(Length(__start_driver_data, __stop_driver_data));
    CopyBytes(snapshot.data(), __start_driver_data, snapshot.size());
    return snapshot;
  }();
  return data;
}

} // namespace

void LoadDriverGlobals() {
  const std::vector<uint8_t>& data = LoadTimeData();
  CopyBytes(__start_driver_data, data.data(), data.size());
  ZeroBytes(__start_driver_bss, Length(__start_driver_bss, __stop_driver_bss));
}

} // namespace sim
