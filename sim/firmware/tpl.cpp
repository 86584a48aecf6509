// The task priority level and the BSP's interrupt flag, tied as a DXE core ties them, and the timer
// interrupt that signals timer events. A timer event is signalled only when the BSP takes a timer
// interrupt, which needs its interrupt flag set: while the flag is clear the interrupt waits, as a
// pending one does in the APIC, and comes in once the flag is set again.
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/firmware/event_model.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

// The timer interrupt yields to every other pending external interrupt.
constexpr uint8_t kTimerInterruptPriority = 0x20;

} // namespace

void Firmware::SetBspInterrupts(bool enabled) {
  auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID));
  if (cpu != nullptr) {
    auto member = enabled ? cpu->EnableInterrupt : cpu->DisableInterrupt;
    if (member == nullptr) {
      machine_.ReportHazard(std::string("the installed CPU architectural protocol has no ") +
                            (enabled ? "EnableInterrupt" : "DisableInterrupt"));
      return;
    }
    member(cpu);
    return;
  }
  Bsp().interrupt_flag = enabled;
  if (enabled) {
    TakePendingInterrupts(Bsp());
  }
}

EFI_TPL Firmware::RaiseTpl(EFI_TPL new_tpl) {
  EFI_TPL old;
  {
    std::lock_guard lock(mutex_);
    old = current_tpl;
  }
  if (new_tpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) {
    SetBspInterrupts(false);
  }
  std::lock_guard lock(mutex_);
  current_tpl = new_tpl;
  return old;
}

void Firmware::RestoreTpl(EFI_TPL old_tpl) {
  while (OnFirmwareThread()) {
    DueNotify due{};
    {
      std::lock_guard lock(mutex_);
      if (!events_->TakeNotify(old_tpl, &due)) {
        break;
      }
      current_tpl = due.tpl;
      const EventRecord* record = events_->Find(due.event);
      if (record != nullptr && (record->type & EVT_TIMER) != 0) {
        LogEvent("timer", {{"notify", reinterpret_cast<uint64_t>(due.notify)}, {"tpl", due.tpl}});
      }
    }
    if (due.tpl < TPL_HIGH_LEVEL) {
      SetBspInterrupts(true);
    }
    due.notify(due.event, due.context);
  }
  {
    std::lock_guard lock(mutex_);
    current_tpl = old_tpl;
  }
  if (old_tpl < TPL_HIGH_LEVEL) {
    SetBspInterrupts(true);
  }
}

void Firmware::DispatchPendingNotifies() {
  if (!OnFirmwareThread()) {
    return; // notify functions run on the BSP's thread only; these wait for it
  }
  TakePendingInterrupts(Bsp());
  EFI_TPL tpl;
  bool due;
  {
    std::lock_guard lock(mutex_);
    tpl = current_tpl;
    due = events_->HasNotifyAbove(tpl);
  }
  if (due) {
    RestoreTpl(tpl);
  }
}

void Firmware::RaiseTimerInterruptIfDue(uint64_t now_ns) {
  std::optional<uint64_t> deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = events_->NextDeadline();
  }
  if (deadline && *deadline <= now_ns) {
    Bsp().pending_interrupts.Request(
        {kTimerInterruptName, kTimerInterruptPriority, [this] { TakeTimerInterrupt(); }});
  }
}

// The DXE core's timer interrupt handler: entered through an interrupt gate (the flag clear), it
// signals the timers at TPL_HIGH_LEVEL and restores the interrupted TPL, which runs the notifies
// that TPL allows; IRETQ then sets the flag again, as it was when the interrupt came in.
void Firmware::TakeTimerInterrupt() {
  Bsp().interrupt_flag = false;
  ++timer_ticks_;
  EFI_TPL interrupted = RaiseTpl(TPL_HIGH_LEVEL);
  {
    std::lock_guard lock(mutex_);
    events_->FireTimers(machine_.clock().now_ns());
  }
  RestoreTpl(interrupted);
  Bsp().interrupt_flag = true;
}

} // namespace sim
