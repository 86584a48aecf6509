// The driver's start-up code as its image holds it: the two assembled pieces a processor woken
// into the wake-up buffer must find there. The simulator only compares the buffer with them (a
// buffer holding other code is a hazard), so it names these four symbols by their declarations
// and takes nothing else from the driver's MP headers.
#pragma once

#include <cstdint>

extern "C" {
extern const uint8_t ApStartupCode[];
extern const uint64_t ApStartupCodeSize;
extern const uint8_t ApLeftOutCode[];
extern const uint64_t ApLeftOutCodeSize;
}
