// The string pack. Not built yet: the driver has none so far.
#include "driver/records/string_pack.h"

const VOID* DriverStringPack() {
  return nullptr;
}
