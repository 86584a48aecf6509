// Every mutable global of the CPU architectural protocol and the exception reporting, each with
// who writes it and when; what it holds is said where it is declared. All are zero when the image
// is loaded. The host build force-includes sim/driver_sections.h into every driver source, which
// places these in sections the simulator restores at each power-on.
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/cpu_arch/exception_report.h"

// EnableInterrupt and DisableInterrupt, on whichever processor calls them.
BOOLEAN InterruptState;
// DefaultExceptionHandler, on the faulting processor under ExceptionReportLock, for each report.
EFI_STATUS_CODE_EXCEPTION_EXTENDED_DATA ExceptionReport;
SPIN_LOCK ExceptionReportLock;
