// Reads and writes of fields that another processor may change or read at the same time. Each byte
// goes through an atomic access, so the compiler can neither cache the field across a spin loop nor
// tear a byte; the packed records put many such fields at odd offsets, where a wider atomic access
// would not be allowed. A load acquires and a store releases, so a field written after the data it
// announces is seen after that data.
#pragma once

#include "driver/uefi/base_types.h"

inline UINT64 ReadSharedBytes(const VOID* Field, UINTN Width) {
  const UINT8* Bytes = static_cast<const UINT8*>(Field);
  UINT64 Value = 0;
  for (UINTN Byte = 0; Byte < Width; Byte++) {
    Value |= static_cast<UINT64>(__atomic_load_n(Bytes + Byte, __ATOMIC_ACQUIRE)) << (8 * Byte);
  }
  return Value;
}

inline VOID WriteSharedBytes(VOID* Field, UINTN Width, UINT64 Value) {
  UINT8* Bytes = static_cast<UINT8*>(Field);
  for (UINTN Byte = 0; Byte < Width; Byte++) {
    __atomic_store_n(Bytes + Byte, static_cast<UINT8>(Value >> (8 * Byte)), __ATOMIC_RELEASE);
  }
}

inline UINT32 ReadShared32(const VOID* Field) {
  return static_cast<UINT32>(ReadSharedBytes(Field, sizeof(UINT32)));
}
inline UINT64 ReadShared64(const VOID* Field) {
  return ReadSharedBytes(Field, sizeof(UINT64));
}
inline VOID WriteShared32(VOID* Field, UINT32 Value) {
  WriteSharedBytes(Field, sizeof(UINT32), Value);
}
inline VOID WriteShared64(VOID* Field, UINT64 Value) {
  WriteSharedBytes(Field, sizeof(UINT64), Value);
}
