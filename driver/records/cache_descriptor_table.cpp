// The descriptor table. The twelve-way caches carry the published twelve-way code 9; the six-way
// cache of 0x0E has no code of its own and carries "other". 0x3F and 0x80 are unified
// second-level caches. 0x40 ("no second- or third-level cache") names no cache and has no row.
#include "driver/records/cache_descriptor_table.h"

const CacheDescriptorRow CacheDescriptorTable[CacheDescriptorRowCount + 1] = {
    {1, 0x09, 32, CacheAssociativity4Way, CacheTypeInstruction},
    {1, 0x0D, 16, CacheAssociativity4Way, CacheTypeData},
    {1, 0x0E, 24, CacheAssociativityOther, CacheTypeData},
    {2, 0x21, 256, CacheAssociativity8Way, CacheTypeUnified},
    {1, 0x2C, 32, CacheAssociativity8Way, CacheTypeData},
    {1, 0x30, 32, CacheAssociativity8Way, CacheTypeInstruction},
    {3, 0x22, 512, CacheAssociativity4Way, CacheTypeUnified},
    {3, 0x23, 1024, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0x25, 2048, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0x29, 4096, CacheAssociativity8Way, CacheTypeUnified},
    {2, 0x3F, 256, CacheAssociativity4Way, CacheTypeUnified},
    {3, 0x46, 4096, CacheAssociativity4Way, CacheTypeUnified},
    {3, 0x47, 8192, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0x4A, 6144, CacheAssociativity12Way, CacheTypeUnified},
    {3, 0x4B, 8192, CacheAssociativity16Way, CacheTypeUnified},
    {3, 0x4C, 12288, CacheAssociativity12Way, CacheTypeUnified},
    {3, 0x4D, 16384, CacheAssociativity16Way, CacheTypeUnified},
    {2, 0x80, 512, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0xD0, 512, CacheAssociativity4Way, CacheTypeUnified},
    {3, 0xD1, 1024, CacheAssociativity4Way, CacheTypeUnified},
    {3, 0xD2, 2048, CacheAssociativity4Way, CacheTypeUnified},
    {3, 0xD6, 1024, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0xD7, 2048, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0xD8, 4096, CacheAssociativity8Way, CacheTypeUnified},
    {3, 0xDC, 1536, CacheAssociativity12Way, CacheTypeUnified},
    {3, 0xDD, 3072, CacheAssociativity12Way, CacheTypeUnified},
    {3, 0xDE, 6144, CacheAssociativity12Way, CacheTypeUnified},
    {3, 0xE2, 2048, CacheAssociativity16Way, CacheTypeUnified},
    {3, 0xE3, 4096, CacheAssociativity16Way, CacheTypeUnified},
    {3, 0xE4, 8192, CacheAssociativity16Way, CacheTypeUnified},
    {0, CacheDescriptorTerminator, 0, 0, 0},
};

// Scans from the first row and stops short of the terminator: 0x2C gives 4, while 0x00 or an
// unlisted byte gives 21, which LogCacheRecords skips. The UINT8 index needs the row count to stay
// below 256.
UINT8 FindCacheDescriptor(UINT8 Descriptor) {
  UINT8 Index = 0;
  while (Index < CacheDescriptorRowCount && CacheDescriptorTable[Index].Descriptor != Descriptor) {
    Index++;
  }
  return Index;
}

BOOLEAN IsThirdLevelCacheDescriptor(UINT8 Descriptor) {
  return CacheDescriptorTable[FindCacheDescriptor(Descriptor)].Level == 3 ? TRUE : FALSE;
}
