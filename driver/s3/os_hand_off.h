// The OS hand-off: when the platform installs the hand-off trigger protocol, the APs are moved to
// a parking buffer in low memory that the OS will not reuse and halted there, and the CPU data the
// S3 resume path needs is handed to SMRAM through a software SMI.
#pragma once

#include "driver/uefi/base_types.h"

// Notification of the hand-off trigger protocol, registered at the end of MP start-up. Runs the
// hand-off once it has succeeded: later installations of the trigger find HandOffDone set, while
// after a failure they try again the part that failed.
EFIAPI VOID OsHandOffNotify(EFI_EVENT Event, VOID* Context);

// AP procedure of the parking wake-up.
EFIAPI VOID ParkAp();

// Copies the CPU data into a hand-off buffer, names it in SmramCpuNvs and raises the SMI that
// asks the SMM side to take it into SMRAM. FALSE, after reporting the step that failed and giving
// back what the steps before it took, when the SMI could not be raised.
BOOLEAN HandOffCpuDataToSmram();

// Writes the low byte of Value to the I/O port.
VOID WriteIoPort8(UINT16 Port, UINT32 Value);

// Parking address choices. Without legacy BIOS support the parking buffer is the first of two
// reserved pages at or below this address.
constexpr UINT64 ParkingHighestAddress = 0x9FFFF;
constexpr UINTN ParkingReservedPages = 2;
// Legacy BIOS: the segment of the extended BIOS data area is the word at this physical address,
// and the area's first byte gives its size in KiB.
constexpr UINT64 EbdaSegmentPointerAddress = 0x40E;
// The BIOS data area's word giving the KiB of base memory a real-mode program may use.
constexpr UINT64 BaseMemorySizeAddress = 0x413;
// Conventional memory below this address is the only place a start-up IPI vector and the OS's
// view of low memory allow for the parking buffer.
constexpr UINT64 LowMemoryLimit = 0xA0000;

// Rounds up to a multiple of 4 KiB in 64-bit arithmetic; the caller keeps Address at least
// HandOffPageSize - 1 below the top of the address space.
constexpr UINT64 HandOffPageSize = 0x1000;
UINT64 RoundUpToPage(UINT64 Address);

// Reserves the parking buffer: with legacy BIOS support the page after the extended BIOS data
// area when it is usable, otherwise the first of ParkingReservedPages reserved pages at or below
// ParkingHighestAddress. Fails only when those pages cannot be had. With legacy BIOS support the
// BIOS data area's base-memory word is lowered to the page when it reported the page as free.
EFI_STATUS ReserveParkingBuffer(BOOLEAN LegacyBios, UINT64* Buffer);

// ParkAp and the real-mode presence record take microseconds, but an emulated or heavily shared
// processor may not run for a good part of a second; an AP silent for a whole second after its
// start-up IPI will not come. The wait costs that second only when an AP is dead.
constexpr UINT64 HandOffSilenceMicroseconds = 1000000;

// MP services requests pending at the hand-off: StopPendingRequests stops the background timers
// and takes out of a StartupAllAPs the APs it had not handed its procedure to; after the wait for
// the busy APs EndPendingRequests ends every request, collecting the APs that finished, and
// signals the callers' events.
VOID StopPendingRequests();
VOID EndPendingRequests();

// The start-up vector through which the MP services wake an AP: the boot-time wake-up buffer once
// the APs are parked (the parking page only parks), StartupVector before.
UINT64 DispatchStartupVector();
// After the hand-off, parks an AP again that the BSP has seen finish a procedure: INIT and a
// start-up IPI to the parking page, where it records its presence and halts in real mode. One
// that does not is reported as disabled.
VOID ReparkAp(UINT64 ProcessorNumber);

// Hand-off state.
extern UINT64 ApParkCount;       // APs that ran ParkAp
extern BOOLEAN HandOffDone;      // both parts of the hand-off have succeeded
extern BOOLEAN ApsParked;        // the APs were parked
extern BOOLEAN SmramHandedOff;   // the SMI asking the SMM side for the CPU data was raised
extern BOOLEAN HandOffRunning;   // the hand-off is under way
extern UINT64 BootStartupVector; // the boot-time wake-up buffer, once the APs are parked
