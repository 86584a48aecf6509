// Where the APs are parked for the OS: a page below 640 KiB, reserved so that neither the OS nor
// a later boot-time allocation takes it. With legacy BIOS support the page right after the
// extended BIOS data area is preferred; the area's segment and size are whatever low memory holds,
// so that page is used only when it is a whole page below 640 KiB that the firmware still has
// free. Otherwise two reserved pages at or below 0x9FFFF are taken and the first is used.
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
  UINT64 End = Start + MmioRead8(Start) * EbdaSizeUnit;
  UINT64 Page = RoundUpToPage(End);
  if (Page + WakeUpBufferSize > LowMemoryLimit) {
    return 0;
  }
  EFI_PHYSICAL_ADDRESS Reserved = Page;
  if (EFI_ERROR(
          BootServices->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &Reserved))) {
    return 0; // the firmware owns it, or it is not memory
  }
  return Page;
}

} // namespace

UINT64 RoundUpToPage(UINT64 Address) {
  return (Address + (HandOffPageSize - 1)) & ~(HandOffPageSize - 1);
}

EFI_STATUS ReserveParkingBuffer(BOOLEAN LegacyBios, UINT64* Buffer) {
  if (LegacyBios) {
    UINT64 Page = PageAfterEbda();
    if (Page != 0) {
      *Buffer = Page;
      return EFI_SUCCESS;
    }
  }
  EFI_PHYSICAL_ADDRESS Address = ParkingHighestAddress;
  EFI_STATUS Status = BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType,
                                                  ParkingReservedPages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Buffer = RoundUpToPage(Address);
  return EFI_SUCCESS;
}
