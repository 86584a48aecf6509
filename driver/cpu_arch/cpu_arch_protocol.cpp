// The CPU architectural protocol. Not built yet: nothing is registered or installed so far.
#include "driver/cpu_arch/cpu_arch_protocol.h"

EFI_STATUS RegisterDefaultExceptionHandlers() {
  return EFI_SUCCESS;
}

EFI_STATUS InstallCpuArchProtocol() {
  return EFI_SUCCESS;
}
