// The start-up data the APs read from the wake-up buffer: their stacks, the procedure to call, the
// descriptor tables and page tables to load, and whether this wake-up only counts them.
#include "driver/core/service_layer.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/s3_cpu_data.h"

EFI_STATUS FillStartupData(UINT64 DataArea, UINT64 StackArea, UINT64 Procedure, UINT64 Buffer) {
  StartupData* Data = reinterpret_cast<StartupData*>(DataArea);
  BootServices->SetMem(Data, sizeof(StartupData), 0);
  Data->Reserved = 0;
  Data->StackStart = StackArea;
  Data->StackSize = ApStackSize;
  Data->ApProcedure = Procedure;
  if (S3CpuData != nullptr) {
    Data->ApGdtr = S3CpuData->ApGdtDescriptor;
    Data->ApIdtr = S3CpuData->ApIdtDescriptor;
  }
  Data->BufferStart = static_cast<UINT32>(Buffer);
  Data->ApCr3 = static_cast<UINT32>(ReadCr3());
  Data->BistCollect = 1;
  return EFI_SUCCESS;
}
