// The boot log: one JSON object per line on the first serial port. A line is built between
// LogBegin and LogEnd while a spin lock keeps other processors' lines out of it.
#pragma once

#include <stdint.h>

void SerialInitialize();

void LogBegin(const char* Kind);
void LogString(const char* Name, const char* Value);
void LogHex(const char* Name, uint64_t Value);
void LogDecimal(const char* Name, uint64_t Value);
void LogBool(const char* Name, bool Value);
void LogHexArray(const char* Name, const uint64_t* Values, uint64_t Count);
void LogBytes(const char* Name, const void* Data, uint64_t Size); // lower-case hex digits
void LogStringUtf16(const char* Name, const char16_t* Value, uint64_t MaxChars);
void LogEnd();

// A line of its own: {"kind":"message","text":Text}.
void LogMessage(const char* Text);
