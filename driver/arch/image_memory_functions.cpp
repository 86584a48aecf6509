// The memory functions of the driver image. The image links no C library, but the compiler emits
// calls to these for structure copies, zero-initialisation and large comparisons. They are byte
// loops: the driver copies little, and a byte loop has no alignment cases to get wrong.
//
// no_builtin keeps the optimiser from recognising each loop as the very function it implements and
// replacing it with a call to itself.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Overlapping ranges: copy from the end when the destination lies above the source, so that no
// source byte is overwritten before it is read.
__attribute__((no_builtin)) void* memmove(void* Destination, const void* Source, size_t Count) {
  uint8_t* To = static_cast<uint8_t*>(Destination);
  const uint8_t* From = static_cast<const uint8_t*>(Source);
  if (reinterpret_cast<uintptr_t>(To) <= reinterpret_cast<uintptr_t>(From)) {
    for (size_t Index = 0; Index < Count; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (size_t Index = Count; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

// memmove serves memcpy too: the image is kept small, and a copy of ranges that do not overlap is
// one memmove makes the same way.
__attribute__((no_builtin)) void* memcpy(void* Destination, const void* Source, size_t Count) {
  return memmove(Destination, Source, Count);
}

__attribute__((no_builtin)) void* memset(void* Destination, int Value, size_t Count) {
  uint8_t* To = static_cast<uint8_t*>(Destination);
  const uint8_t Byte = static_cast<uint8_t>(Value);
  for (size_t Index = 0; Index < Count; Index++) {
    To[Index] = Byte;
  }
  return Destination;
}

__attribute__((no_builtin)) int memcmp(const void* Left, const void* Right, size_t Count) {
  const uint8_t* A = static_cast<const uint8_t*>(Left);
  const uint8_t* B = static_cast<const uint8_t*>(Right);
  for (size_t Index = 0; Index < Count; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}
}
