// One-byte spin lock. An atomic exchange of 0xFF into the byte; the former value tells whether the
// lock was free. A waiter writes back only the non-zero value it read, so it never frees a lock it
// does not hold. No time-out and no owner: re-acquiring a held lock spins for ever.
#include "driver/arch/primitives.h"

extern "C" {

// The host build routes both through the simulator's lock watch (linker --wrap, CMakeLists.txt).
EFIAPI VOID SpinLockAcquire(volatile SPIN_LOCK* Lock) {
  UINT8 Value = 0xFF;
  for (;;) {
    Value = __atomic_exchange_n(Lock, Value, __ATOMIC_ACQUIRE);
    if (Value == 0) {
      return;
    }
    PauseCpu();
  }
}

EFIAPI VOID SpinLockRelease(volatile SPIN_LOCK* Lock) {
  __atomic_exchange_n(Lock, 0, __ATOMIC_RELEASE);
}
}
