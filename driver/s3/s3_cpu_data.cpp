// The S3 set-up. Not built yet: nothing is allocated or registered so far.
#include "driver/s3/s3_cpu_data.h"

EFI_STATUS AllocateS3CpuDataArea(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return EFI_SUCCESS;
}
