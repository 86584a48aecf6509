// The BSP is recorded once at boot, by its local APIC ID.
#include "qemu/platform/bsp_guard.h"

#include "qemu/platform/check_log.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/serial_log.h"

namespace {

uint32_t BspApicId;
// The processor a BSP switch in progress hands the role to: it may call services too.
uint32_t IncomingBspApicId = ~uint32_t(0);

} // namespace

void RecordBootstrapProcessor() {
  BspApicId = hw::LocalApicId();
  IncomingBspApicId = ~uint32_t(0);
}

void ExpectBootstrapProcessorSwitch(uint32_t NewApicId) {
  IncomingBspApicId = NewApicId;
}

uint32_t BootstrapProcessorId() {
  return BspApicId;
}

void RequireBootstrapProcessor(const char* Service) {
  uint32_t Caller = hw::LocalApicId();
  if (Caller == BspApicId || Caller == IncomingBspApicId) {
    return;
  }
  LogBegin("service_on_ap");
  LogString("service", Service);
  LogDecimal("apic_id", Caller);
  LogEnd();
  Check("firmware_services_called_on_the_bsp_only", false, BspApicId, Caller);
  FinishRun();
}
