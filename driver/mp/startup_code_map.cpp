// Where the parts of ApStartupCode are, and the capture of the BSP's descriptor registers that the
// APs' copies start from.
#include "driver/mp/wake_up_buffer.h"

VOID GetStartupCodeMap(StartupCodeMap* Map) {
  Map->CodeAddress = reinterpret_cast<UINT64>(ApStartupCode);
  Map->ProtectedModeEntryOffset = ProtectedModeEntryOffset;
  Map->RealToProtectedJumpOffset = RealToProtectedJumpOffset;
  Map->LongModeEntryOffset = LongModeEntryOffset;
  Map->ProtectedToLongJumpOffset = ProtectedToLongJumpOffset;
  Map->CodeSize = ApStartupCodeSize;
}

VOID CaptureGdtrIdtr(DescriptorRegister** Gdtr, DescriptorRegister** Idtr) {
  StoreGdtRegister(&CapturedGdtr);
  StoreIdtRegister(&CapturedIdtr);
  *Gdtr = &CapturedGdtr;
  *Idtr = &CapturedIdtr;
}
