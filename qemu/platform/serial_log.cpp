// COM1 at 0x3F8, 115200 baud, 8N1. Each value is escaped as JSON wants it; the lock is a plain
// byte exchange so that an AP's line never mixes into the BSP's.
#include "qemu/platform/serial_log.h"

#include "qemu/platform/hardware.h"

namespace {

constexpr uint16_t Com1 = 0x3F8;
constexpr uint8_t LineStatusTransmitEmpty = 0x20;

// Held from LogBegin to LogEnd. It also guards FirstField, which describes the one line being
// built.
volatile uint8_t LogLock;
bool FirstField;

// Waits until the transmitter can take a byte, as a write before that could overwrite one not yet
// sent.
void PutChar(char C) {
  while ((hw::In8(Com1 + 5) & LineStatusTransmitEmpty) == 0) {
    hw::Pause();
  }
  hw::Out8(Com1, uint8_t(C));
}

void PutRaw(const char* Text) {
  for (; *Text != 0; Text++) {
    PutChar(*Text);
  }
}

// Writes exactly Digits digits, highest first, with leading zeros: 0x1F with 4 digits starts at
// shift 12 and gives 001f.
void PutHexDigits(uint64_t Value, int Digits) {
  static const char HexDigits[] = "0123456789abcdef";
  for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) {
    PutChar(HexDigits[(Value >> Shift) & 0xF]);
  }
}

void PutEscapedChar(uint32_t C) {
  if (C == '"' || C == '\\') {
    PutChar('\\');
    PutChar(char(C));
  } else if (C < 0x20 || C > 0x7E) {
    PutRaw("\\u");
    PutHexDigits(C & 0xFFFF, 4);
  } else {
    PutChar(char(C));
  }
}

void PutName(const char* Name) {
  if (!FirstField) {
    PutChar(',');
  }
  FirstField = false;
  PutChar('"');
  PutRaw(Name);
  PutRaw("\":");
}

void PutDecimal(uint64_t Value) {
  // The largest 64-bit value has 20 digits. They are produced lowest first and sent in reverse;
  // the do loop makes 0 print one digit.
  char Digits[21];
  int Count = 0;
  do {
    Digits[Count++] = char('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    PutChar(Digits[--Count]);
  }
}

void PutHexString(uint64_t Value) {
  PutRaw("\"0x");
  // Finds the shortest width: 0x1F0 needs 3 digits. The limit of 16 is tested first because
  // shifting a 64-bit value by 64 is undefined.
  int Digits = 1;
  while (Digits < 16 && (Value >> (Digits * 4)) != 0) {
    Digits++;
  }
  PutHexDigits(Value, Digits);
  PutChar('"');
}

} // namespace

void SerialInitialize() {
  hw::Out8(Com1 + 1, 0x00); // no UART interrupts
  // While this bit is set, offsets 0 and 1 are the low and high divisor bytes. The write of 0x03
  // below clears it and brings the data register back.
  hw::Out8(Com1 + 3, 0x80); // divisor latch
  hw::Out8(Com1 + 0, 0x01); // 115200 baud
  hw::Out8(Com1 + 1, 0x00);
  hw::Out8(Com1 + 3, 0x03); // 8 bits, no parity, one stop bit
  hw::Out8(Com1 + 2, 0xC7); // FIFOs on and cleared
  hw::Out8(Com1 + 4, 0x03); // DTR, RTS
}

// The lock is not recursive: a second LogBegin on the same processor before LogEnd would spin
// forever. FirstField may be reset only once the lock is held.
void LogBegin(const char* Kind) {
  while (__atomic_exchange_n(&LogLock, 1, __ATOMIC_ACQUIRE) != 0) {
    hw::Pause();
  }
  FirstField = true;
  PutChar('{');
  LogString("kind", Kind);
}

void LogString(const char* Name, const char* Value) {
  PutName(Name);
  PutChar('"');
  for (; *Value != 0; Value++) {
    PutEscapedChar(uint8_t(*Value));
  }
  PutChar('"');
}

void LogStringUtf16(const char* Name, const char16_t* Value, uint64_t MaxChars) {
  PutName(Name);
  PutChar('"');
  // The bound is tested before the character is read, so an unterminated array of MaxChars
  // characters is not overrun.
  for (uint64_t Index = 0; Index < MaxChars && Value[Index] != 0; Index++) {
    PutEscapedChar(Value[Index]);
  }
  PutChar('"');
}

void LogHex(const char* Name, uint64_t Value) {
  PutName(Name);
  PutHexString(Value);
}

void LogHexArray(const char* Name, const uint64_t* Values, uint64_t Count) {
  PutName(Name);
  PutChar('[');
  for (uint64_t Index = 0; Index < Count; Index++) {
    if (Index != 0) {
      PutChar(',');
    }
    PutHexString(Values[Index]);
  }
  PutChar(']');
}

void LogDecimal(const char* Name, uint64_t Value) {
  PutName(Name);
  PutDecimal(Value);
}

void LogBool(const char* Name, bool Value) {
  PutName(Name);
  PutRaw(Value ? "true" : "false");
}

void LogBytes(const char* Name, const void* Data, uint64_t Size) {
  PutName(Name);
  PutChar('"');
  const uint8_t* Bytes = static_cast<const uint8_t*>(Data);
  for (uint64_t Index = 0; Index < Size; Index++) {
    PutHexDigits(Bytes[Index], 2);
  }
  PutChar('"');
}

// The newline goes out before the release, so the next line starts only after this one is
// complete.
void LogEnd() {
  PutRaw("}\n");
  __atomic_store_n(&LogLock, 0, __ATOMIC_RELEASE);
}

void LogMessage(const char* Text) {
  LogBegin("message");
  LogString("text", Text);
  LogEnd();
}
