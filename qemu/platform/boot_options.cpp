// The command line is copied once at boot: the boot loader's records are not used afterwards.
#include "qemu/platform/boot_options.h"

namespace {

constexpr uint32_t MultibootInfoCommandLine = 1 << 2;
char CommandLine[256];

bool IsSpace(char C) {
  return C == ' ' || C == '\t';
}

} // namespace

void ReadBootOptions(const MultibootInfo& Info) {
  if ((Info.Flags & MultibootInfoCommandLine) == 0 || Info.CommandLine == 0) {
    return;
  }
  const char* Text = reinterpret_cast<const char*>(uint64_t(Info.CommandLine));
  for (unsigned Index = 0; Index + 1 < sizeof(CommandLine) && Text[Index] != 0; Index++) {
    CommandLine[Index] = Text[Index];
  }
}

bool BootOption(const char* Word) {
  for (const char* At = CommandLine; *At != 0;) {
    while (IsSpace(*At)) {
      At++;
    }
    const char* Want = Word;
    while (*Want != 0 && *At == *Want) {
      At++;
      Want++;
    }
    if (*Want == 0 && (*At == 0 || IsSpace(*At))) {
      return true;
    }
    while (*At != 0 && !IsSpace(*At)) {
      At++;
    }
  }
  return false;
}
