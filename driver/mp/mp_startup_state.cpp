// The MP globals that live outside MpSystemData: they need not survive into S3.
#include "driver/mp/mp_startup.h"

UINT64 WakeUpBufferBackup;
UINT64 ApInitCount;
EFI_HANDLE MpServicesHandle;
