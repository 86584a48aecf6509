// The BSP is recorded once at boot, by its local APIC ID.
#include "qemu/platform/bsp_guard.h"

#include "qemu/platform/check_log.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/serial_log.h"

namespace {

uint32_t BspApicId;

} // namespace

void RecordBootstrapProcessor() {
  BspApicId = hw::LocalApicId();
}

uint32_t BootstrapProcessorId() {
  return BspApicId;
}

void RequireBootstrapProcessor(const char* Service) {
  uint32_t Caller = hw::LocalApicId();
  if (Caller == BspApicId) {
    return;
  }
  LogBegin("service_on_ap");
  LogString("service", Service);
  LogDecimal("apic_id", Caller);
  LogEnd();
  Check("firmware_services_called_on_the_bsp_only", false, BspApicId, Caller);
  FinishRun();
}
