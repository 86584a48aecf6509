// The platform's checks: each is one line of the log saying what it expected and what it saw, and
// the run ends through the isa-debug-exit device with a code that says whether all passed.
#pragma once

#include <stdint.h>

// Writes {"kind":"check","name":Name,"pass":..,"expected":Expected,"seen":Seen}.
bool Check(const char* Name, bool Pass, uint64_t Expected, uint64_t Seen);
bool CheckText(const char* Name, bool Pass, const char* Expected, const char* Seen);

// Writes the summary line and ends QEMU: exit status 33 when every check passed, 35 otherwise.
[[noreturn]] void FinishRun();
// A fatal platform error: a failing check with the message, then FinishRun.
[[noreturn]] void FailRun(const char* Name, const char* Message);
