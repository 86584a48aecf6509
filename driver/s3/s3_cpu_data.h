// The S3 CPU data area and the multiprocessor start-up registration.
#pragma once

#include "driver/uefi/system_table.h"

EFI_STATUS AllocateS3CpuDataArea(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
