// The compiler may emit calls to these; the platform has no C library.
#include <stddef.h>

// Copies, fills and moves memory one byte at a time, each function returning its first argument
// and touching nothing when Length is 0. Only memmove allows the two ranges to overlap.
extern "C" void* memcpy(void* Destination, const void* Source, size_t Length) {
  char* To = static_cast<char*>(Destination);
  const char* From = static_cast<const char*>(Source);
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

extern "C" void* memset(void* Buffer, int Value, size_t Length) {
  char* To = static_cast<char*>(Buffer);
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = char(Value);
  }
  return Buffer;
}

extern "C" void* memmove(void* Destination, const void* Source, size_t Length) {
  char* To = static_cast<char*>(Destination);
  const char* From = static_cast<const char*>(Source);
  if (To < From) {
    for (size_t Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    // Moving 4 bytes up by 2 copies offsets 3, 2, 1, 0, so each byte is read before it is
    // overwritten.
    for (size_t Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}
