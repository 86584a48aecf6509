// Where the APs are parked for the OS: a page below 640 KiB, reserved so that neither the OS nor
// a later boot-time allocation takes it. With legacy BIOS support the page right after the
// extended BIOS data area is preferred; the area's segment and size are whatever low memory holds,
// so that page is used only when it is a whole page below 640 KiB that the firmware still has
// free. Otherwise two reserved pages at or below 0x9FFFF are taken and the first is used. Page 0
// (the real-mode interrupt vectors and the BIOS data area) is never the parking page, and an area
// whose size byte is 0 has no end to follow.
//
// With legacy BIOS support a real-mode loader takes the base-memory word of the BIOS data area as
// the end of the memory it may use. A parking page below what that word reports is taken out of it
// by lowering the word to the page's start, as a legacy BIOS does when it takes memory below the
// extended BIOS data area.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/os_hand_off.h"

namespace {

constexpr UINT64 SegmentShift = 4;
constexpr UINT64 EbdaSizeUnit = 1024; // the area's first byte counts KiB

// The page after the extended BIOS data area, or 0 when there is none to use. The size byte is
// read only where an area can begin (below 640 KiB); everything here stays below 1 MiB, so no
// sum can wrap.
UINT64 PageAfterEbda() {
  UINT64 Start = static_cast<UINT64>(MmioRead16(EbdaSegmentPointerAddress)) << SegmentShift;
  if (Start >= LowMemoryLimit) {
    return 0;
  }
  UINT64 Kib = MmioRead8(Start);
  if (Kib == 0) {
    return 0;
  }
  UINT64 Page = RoundUpToPage(Start + Kib * EbdaSizeUnit);
  if (Page == 0 || Page + WakeUpBufferSize > LowMemoryLimit) {
    return 0;
  }
  EFI_PHYSICAL_ADDRESS Reserved = Page;
  if (EFI_ERROR(
          BootServices->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &Reserved))) {
    return 0; // the firmware owns it, or it is not memory
  }
  return Page;
}

// The first of the reserved pages, or the second when the first is page 0.
UINT64 FirstUsablePage(EFI_PHYSICAL_ADDRESS Reserved) {
  UINT64 Page = RoundUpToPage(Reserved);
  return Page != 0 ? Page : HandOffPageSize;
}

VOID KeepOutOfBaseMemory(UINT64 Page) {
  UINT64 ReportedEnd = static_cast<UINT64>(MmioRead16(BaseMemorySizeAddress)) * EbdaSizeUnit;
  if (Page >= ReportedEnd) {
    return;
  }
  UINT16 Kib = static_cast<UINT16>(Page / EbdaSizeUnit);
  MmioWrite8(BaseMemorySizeAddress, static_cast<UINT8>(Kib));
  MmioWrite8(BaseMemorySizeAddress + 1, static_cast<UINT8>(Kib >> 8));
}

EFI_STATUS ReserveBelowLowMemoryLimit(UINT64* Buffer) {
  EFI_PHYSICAL_ADDRESS Address = ParkingHighestAddress;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType,
                                                  ParkingReservedPages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Buffer = FirstUsablePage(Address);
  return EFI_SUCCESS;
}

} // namespace

UINT64 RoundUpToPage(UINT64 Address) {
  return (Address + (HandOffPageSize - 1)) & ~(HandOffPageSize - 1);
}

EFI_STATUS ReserveParkingBuffer(BOOLEAN LegacyBios, UINT64* Buffer) {
  UINT64 Page = LegacyBios ? PageAfterEbda() : 0;
  if (Page == 0) {
    EFI_STATUS Status = ReserveBelowLowMemoryLimit(&Page);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (LegacyBios) {
    KeepOutOfBaseMemory(Page);
  }
  *Buffer = Page;
  return EFI_SUCCESS;
}
