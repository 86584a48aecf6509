// Every mutable global of the S3 set-up and the OS hand-off, each with who writes it and when;
// what it holds is said where it is declared. All are zero when the image is loaded. The host
// build force-includes sim/driver_sections.h into every driver source, which places these in
// sections the simulator restores at each power-on.
#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"

// AllocateS3CpuDataArea at entry, once it has the area; never changed again.
S3CpuDataArea* S3CpuData;
S3CpuStructure* S3Structure;

// OsHandOffNotify on the BSP, at each installation of the hand-off trigger until both parts of
// the hand-off have succeeded.
BOOLEAN HandOffRunning;
BOOLEAN ApsParked;
BOOLEAN SmramHandedOff;
BOOLEAN HandOffDone;
// Each AP in ParkAp, under MpLock, while the hand-off parks the APs.
UINT64 ApParkCount;
// The parking, from StartupVector just before it moves the start-up vector to the parking page.
UINT64 BootStartupVector;
