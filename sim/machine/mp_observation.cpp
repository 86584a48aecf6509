// The simulator's one view into the driver's MP records (mp_observation.h).
#include "sim/machine/mp_observation.h"

#include <cstddef>
#include <cstring>

#include "driver/mp/mp_system_data.h"

// The area's pointer, named by its declaration: only its address is wanted here.
struct S3CpuDataArea;
extern S3CpuDataArea* S3CpuData;

namespace sim {

bool IsDriverMpLock(const volatile void* lock) {
  const MpSystemDataRecord* record = MpRecord();
  return record != nullptr && lock == &record->MpLock;
}

int64_t DriverStateLockOwner(const volatile void* lock) {
  const MpSystemDataRecord* record = MpRecord();
  if (record == nullptr) {
    return -1;
  }
  const auto address = reinterpret_cast<uintptr_t>(lock);
  const auto first = reinterpret_cast<uintptr_t>(&record->CpuData[0]);
  if (address < first || address >= first + MaximumCpus * sizeof(CpuDataBlock)) {
    return -1;
  }
  const uintptr_t offset = address - first;
  if (offset % sizeof(CpuDataBlock) != offsetof(CpuDataBlock, StateLock)) {
    return -1;
  }
  return static_cast<int64_t>(offset / sizeof(CpuDataBlock));
}

uint32_t DriverCpuState(uint64_t number) {
  return CpuDataState(number);
}

uint64_t DriverAssignedProcedure(uint64_t number) {
  const CpuDataBlock* block = CpuDataOf(number);
  uint64_t procedure = 0;
  if (block != nullptr) {
    std::memcpy(&procedure, &block->Procedure, sizeof procedure); // packed field
  }
  return procedure;
}

uint64_t DriverS3CpuDataArea() {
  return reinterpret_cast<uint64_t>(S3CpuData);
}

} // namespace sim
