// The exchange of execution contexts between the BSP and the AP that takes its role. Both call
// ExchangeRole at the same time with the blocks crossed; each returns from the other's call, on the
// other's stack, with the other's general registers, flags, CR0, CR4, GDTR and IDTR. CR3 and the
// segment registers are not exchanged.
#pragma once

#include "driver/uefi/base_types.h"

// Through this 40-byte block each side hands its context to the other. Its layout is part of the
// S3 data format (the two blocks live in MpSystemData) and is checked again by the assembly.
struct __attribute__((packed)) ExchangeInfo {
  UINT8 Lock;  // spin lock: 0 free, 0xFF taken
  UINT8 State; // ExchangeNothingStored, ExchangeContextStored or ExchangeOtherLoaded
  UINT8 Reserved02[6];
  UINT64 StackPointer; // after the context was pushed
  UINT8 Gdtr[10];      // as the store-GDTR instruction writes it: 16-bit limit, 64-bit base
  UINT8 Idtr[10];
  UINT8 Reserved24[4];
};
static_assert(sizeof(ExchangeInfo) == 40);
static_assert(offsetof(ExchangeInfo, Lock) == 0x00);
static_assert(offsetof(ExchangeInfo, State) == 0x01);
static_assert(offsetof(ExchangeInfo, StackPointer) == 0x08);
static_assert(offsetof(ExchangeInfo, Gdtr) == 0x10);
static_assert(offsetof(ExchangeInfo, Idtr) == 0x1A);

constexpr UINT8 ExchangeNothingStored = 0;
constexpr UINT8 ExchangeContextStored = 1;
constexpr UINT8 ExchangeOtherLoaded = 2;
// The side whose deadline passed before the other stored its context took its offer back; both
// sides then return from their own calls with their own contexts.
constexpr UINT8 ExchangeWithdrawn = 3;

extern "C" {
// In the image, the assembly of image_exchange_role.nasm; in the host build, the simulator's.
// DeadlineTsc bounds the wait for the other side to store its context (~0: no bound); when it
// passes, Own->State is ExchangeWithdrawn on return and nothing was exchanged.
EFIAPI VOID ExchangeRole(ExchangeInfo* Own, ExchangeInfo* Other, UINT64 DeadlineTsc);
}
