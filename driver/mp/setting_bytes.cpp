// The setting bytes of MpSystemData: copies of platform CPU protocol fields, kept in the S3 data
// whether or not the driver reads them.
#include "driver/mp/mp_system_data.h"

#include "driver/platform/platform_cpu_protocol.h"

// Fills the settings of the MP record: single platform bytes are copied by a table of offset
// pairs, then one wider value is stored byte by byte.
constexpr UINTN MpSettingsOffset = offsetof(MpSystemDataRecord, Settings);

// Record offsets count from the start of the record, not of Settings: {0x03, 0x21} puts protocol
// byte 0x21 at record byte 3.
const SettingByteSource SettingByteSources[SettingByteSourceCount] = {
    {0x03, 0x21}, {0x04, 0x20}, {0x06, 0x70}, {0x07, 0x74}, {0x08, 0x5C}, {0x0A, 0x68},
    {0x0B, 0x69}, {0x0C, 0x75}, {0x0D, 0x7E}, {0x0E, 0x7F}, {0x0F, 0x6B}, {0x10, 0x78},
    {0x11, 0x80}, {0x12, 0x81}, {0x13, 0x82}, {0x14, 0x79}, {0x15, 0x7A}, {0x16, 0x7B},
    {0x17, 0x7C}, {0x18, 0x7D}, {0x19, 0x6C}, {0x1A, 0x6D}, {0x1B, 0x6E}, {0x1C, 0x83},
    {0x1D, 0x6F}, {0x1E, 0x71}, {0x1F, 0x72}, {0x20, 0x00}, {0x21, 0x6A}, {0x2A, 0x9C},
    {0x2B, 0x9D},
};

VOID CopySettingBytes(MpSystemDataRecord* Record) {
  UINT8* Bytes = reinterpret_cast<UINT8*>(Record);
  for (const SettingByteSource& Source : SettingByteSources) {
    Bytes[Source.RecordOffset] = PlatformByte(Source.ProtocolOffset);
  }
  UINT64 Wide = PlatformDword(WideSettingProtocolOffset);
  // Low byte first, at any alignment: Byte 1 takes bits 8 to 15.
  for (UINTN Byte = 0; Byte < sizeof(Wide); Byte++) {
    Bytes[WideSettingOffset + Byte] = static_cast<UINT8>(Wide >> (8 * Byte));
  }
}

static_assert(MpSettingsOffset == 0x03);
// The loop stores eight bytes, which must end inside the settings area.
static_assert(WideSettingOffset + sizeof(UINT64) <= MpSettingsOffset + SettingByteCount);
