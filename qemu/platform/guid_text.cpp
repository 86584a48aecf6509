// The registry form of a GUID, upper-case hex, as the boot log writes it.
#include "qemu/platform/guid_compare.h"

namespace {

char* PutHex(char* Out, UINT64 Value, int Digits) {
  static const char HexDigits[] = "0123456789ABCDEF";
  for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) {
    *Out++ = HexDigits[(Value >> Shift) & 0xF];
  }
  return Out;
}

} // namespace

void GuidToText(const EFI_GUID& Guid, char Text[37]) {
  char* Out = PutHex(Text, Guid.Data1, 8);
  *Out++ = '-';
  Out = PutHex(Out, Guid.Data2, 4);
  *Out++ = '-';
  Out = PutHex(Out, Guid.Data3, 4);
  *Out++ = '-';
  Out = PutHex(Out, Guid.Data4[0], 2);
  Out = PutHex(Out, Guid.Data4[1], 2);
  *Out++ = '-';
  for (int Index = 2; Index < 8; Index++) {
    Out = PutHex(Out, Guid.Data4[Index], 2);
  }
  *Out = 0;
}
