// What the simulator observes of the driver's MP bookkeeping, for the event log, the lock watch
// and the stack check, and nothing more: whether a lock word is MpLock or a processor's StateLock,
// a processor's State, the procedure the BSP assigned it, and where the S3 CPU data area lies.
// These read the driver's records through the driver's own definitions (mp_observation.cpp is the
// one file of the simulator that includes them): observing the driver is not playing its peer,
// and no test's verdict rests on them agreeing with a format.
#pragma once

#include <cstdint>

namespace sim {

bool IsDriverMpLock(const volatile void* lock);
// The processor number whose StateLock this lock word is, or -1.
int64_t DriverStateLockOwner(const volatile void* lock);
// CpuDataBlock.State of processor `number`; call it under that processor's StateLock.
uint32_t DriverCpuState(uint64_t number);
// The procedure the BSP handed processor `number` in its CpuDataBlock (0: none or no record).
uint64_t DriverAssignedProcedure(uint64_t number);
// The address of the S3 CPU data area the driver allocated, 0 before it did.
uint64_t DriverS3CpuDataArea();

} // namespace sim
