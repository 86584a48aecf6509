// The MP globals that live outside MpSystemData: they need not survive into S3.
#include "driver/mp/mp_startup.h"

UINT64 WakeUpBufferBackup;
UINT64 ApInitCount;
EFI_HANDLE MpServicesHandle;
// Initialised data, not 0: the first package's records come from processor 0.
UINT32 PackageRecordCounter = 1;
