// The task priority level and the BSP's interrupt flag, tied as a DXE core ties them, and the timer
// interrupt that signals timer events. A timer event is signalled only when the BSP takes a timer
// interrupt, which needs its interrupt flag set: while the flag is clear the interrupt waits, as a
// pending one does in the APIC, and comes in once the flag is set again.
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/firmware/event_model.h"
#include "sim/firmware/services.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/virtual_wire.h"

namespace sim {

namespace {

// The timer interrupt yields to every other pending external interrupt.
constexpr uint8_t kTimerInterruptPriority = 0x20;

constexpr uint32_t kSpuriousRegister = 0xF0, kLint0Register = 0x350, kLint1Register = 0x360;
constexpr uint32_t kSpuriousEnabledVector0F = 0x10F;
constexpr uint32_t kLvtExtInt = 0x700, kLvtNmi = 0x400;

} // namespace

// The boot phases before the driver leave the BSP's local APIC in virtual-wire mode through LINT0,
// as a PC platform's do: software-enabled with spurious vector 0x0F, LINT0 ExtINT and LINT1 NMI.
void Firmware::LeaveVirtualWireMode() {
  LocalApicDevice* apic = LocalApicDevice::Active();
  if (apic == nullptr) {
    return;
  }
  const size_t bsp = machine_.bsp();
  apic->SetRegister(bsp, kSpuriousRegister, kSpuriousEnabledVector0F);
  apic->SetRegister(bsp, kLint0Register, kLvtExtInt);
  apic->SetRegister(bsp, kLint1Register, kLvtNmi);
}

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
  TakePendingInterrupts(*Machine::Current());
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

// The timer's interrupt comes from the legacy interrupt controller and reaches the processors
// whose local APIC lets it in (virtual_wire.h). The controller holds it until one takes it: while
// a timer is due, each advance of the clock raises it again at the processors it reaches then.
void Firmware::RaiseTimerInterruptIfDue(uint64_t now_ns) {
  std::optional<uint64_t> deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = events_->NextDeadline();
  }
  if (!deadline || *deadline > now_ns) {
    return;
  }
  const std::vector<size_t> receivers = LegacyInterruptReceivers(machine_);
  if (receivers.empty() && !timer_unrouted_.exchange(true)) {
    LogEvent("timer_unrouted",
             {{"reason", "no processor's LINT0 and no I/O APIC pin 0 entry "
                         "takes the timer's ExtINT"}},
             kNoProcessor);
  }
  if (!receivers.empty()) {
    timer_unrouted_.store(false);
  }
  for (size_t k : receivers) {
    machine_.processor(k).pending_interrupts.Request(
        {kTimerInterruptName, kTimerInterruptPriority, [this] { TakeTimerInterrupt(); }});
  }
}

// The DXE core's timer interrupt handler: entered through an interrupt gate (the flag clear), it
// signals the timers at TPL_HIGH_LEVEL and restores the interrupted TPL, which runs the notifies
// that TPL allows; IRETQ then sets the flag again, as it was when the interrupt came in. Its code
// and the TPL are the BSP's: an AP that takes the interrupt has no business running it.
void Firmware::TakeTimerInterrupt() {
  Processor& cpu = *Machine::Current();
  if (!OnFirmwareThread()) {
    machine_.ReportHazard("processor " + std::to_string(cpu.index()) +
                          " takes the firmware's timer interrupt, whose handler is the BSP's: its "
                          "local APIC lets the legacy interrupt controller's ExtINT in");
    return;
  }
  cpu.interrupt_flag = false;
  ++timer_ticks_;
  EFI_TPL interrupted = RaiseTpl(TPL_HIGH_LEVEL);
  {
    std::lock_guard lock(mutex_);
    events_->FireTimers(machine_.clock().now_ns());
  }
  RestoreTpl(interrupted);
  cpu.interrupt_flag = true;
}

} // namespace sim
