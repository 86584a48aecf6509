// The simulator's start-up steps against the real start-up code run on an emulated processor.
#include "sim/machine/startup_check.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "sim/machine/control_registers.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/wake_up_buffer_format.h"

namespace sim {
namespace {

// The space the start-up code leaves at the top of the slot for the callee (local_apic.h).
constexpr uint64_t kCalleeHomeSpace = 0x20;

// The APs of a counting wake-up write their ApTable entries into the one buffer page at the same
// time; with the check on they take turns, so that each copy of the page and each comparison sees
// only its own processor's writes.
std::mutex counting_turns;
std::atomic<uint64_t> wake_ups_compared{0};

void Compare(std::vector<std::string>& differences, const char* name, uint64_t real,
             uint64_t model) {
  if (real != model) {
    differences.push_back(std::string(name) + " " + HexText(real) + " where the simulator has " +
                          HexText(model));
  }
}

// The simulator's state at the call: the processor as its steps left it, the stack pointer the
// slot gives and the procedure the buffer names.
ProcedureEntryState ModelEntryState(const Processor& cpu, const ApStartup& so_far,
                                    uint64_t buffer) {
  ProcedureEntryState state;
  state.cr0 = cpu.cr0;
  state.cr3 = cpu.cr3;
  state.cr4 = cpu.cr4;
  state.efer = cpu.Msr(kEferMsr).value_or(0);
  state.gdtr = cpu.gdtr;
  state.idtr = cpu.idtr;
  state.cs = cpu.cs, state.ds = cpu.ds, state.es = cpu.es;
  state.fs = cpu.fs, state.gs = cpu.gs, state.ss = cpu.ss;
  state.rsp = so_far.stack_top - kCalleeHomeSpace - kReturnAddressSize;
  state.rip = WakeUpPageAt(buffer).Data.ApProcedure;
  state.interrupt_flag = cpu.interrupt_flag;
  return state;
}

std::vector<std::string> EntryDifferences(const ProcedureEntryState& real,
                                          const ProcedureEntryState& model, uint64_t buffer) {
  std::vector<std::string> d;
  Compare(d, "CR0", real.cr0, model.cr0);
  Compare(d, "CR3", real.cr3, model.cr3);
  Compare(d, "CR4", real.cr4, model.cr4);
  Compare(d, "EFER", real.efer, model.efer);
  const DescriptorRegister rg = real.gdtr, mg = model.gdtr, ri = real.idtr, mi = model.idtr;
  Compare(d, "GDTR base", rg.Base, mg.Base);
  Compare(d, "GDTR limit", rg.Limit, mg.Limit);
  Compare(d, "IDTR base", ri.Base, mi.Base);
  Compare(d, "IDTR limit", ri.Limit, mi.Limit);
  Compare(d, "CS", real.cs, model.cs);
  Compare(d, "DS", real.ds, model.ds);
  Compare(d, "ES", real.es, model.es);
  Compare(d, "FS", real.fs, model.fs);
  Compare(d, "GS", real.gs, model.gs);
  Compare(d, "SS", real.ss, model.ss);
  Compare(d, "RSP", real.rsp, model.rsp);
  Compare(d, "RIP", real.rip, model.rip);
  Compare(d, "RFLAGS.IF", real.interrupt_flag, model.interrupt_flag);
  Compare(d, "RFLAGS.DF", real.direction_flag, model.direction_flag);
  // The simulator halts the processor when the procedure returns: the real code must return
  // into its own bytes in the buffer to do the same.
  if (real.return_address < buffer || real.return_address >= buffer + kStartupCodeLength) {
    d.push_back("return address " + HexText(real.return_address) +
                " outside the start-up code in the buffer");
  }
  return d;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

bool Patched(const std::vector<EmulatedBufferPatch>& patches, size_t offset) {
  for (const EmulatedBufferPatch& patch : patches) {
    if (patch.offset == offset) {
      return true;
    }
  }
  return false;
}

} // namespace

StartupComparison::StartupComparison(Machine& machine, Processor& cpu, uint64_t buffer,
                                     uint32_t eax)
    : machine_(machine), cpu_(cpu), buffer_(buffer) {
  if (!machine.startup_check().enabled) {
    return;
  }
  counting_ = WakeUpPageAt(buffer).Data.BistCollect != 0;
  if (counting_) {
    counting_turns.lock();
  }
  hazards_before_ = machine.hazards().size();
  emulated_ = std::make_unique<EmulatedStartup>(
      EmulateStartupCode(cpu, buffer, eax, machine.startup_check().emulated_buffer_patches));
}

StartupComparison::~StartupComparison() {
  if (emulated_ && counting_) {
    counting_turns.unlock();
  }
}

void StartupComparison::Report(const std::string& difference) {
  machine_.ReportHazard("processor " + std::to_string(cpu_.index()) + " woken at " +
                        HexText(buffer_) + ": the start-up code run on an emulated processor " +
                        difference);
}

uint64_t StartupComparison::Compared() {
  return wake_ups_compared.load();
}

void StartupComparison::AtCall(const ApStartup& so_far) {
  if (!emulated_) {
    return;
  }
  ++wake_ups_compared;
  if (!emulated_->call) {
    Report(emulated_->stopped + " before the procedure call, where the simulator calls it");
    return;
  }
  const std::vector<std::string> differences =
      EntryDifferences(*emulated_->call, ModelEntryState(cpu_, so_far, buffer_), buffer_);
  if (!differences.empty()) {
    Report("calls the procedure with " + Joined(differences));
  }
}

void StartupComparison::AfterSteps(const ApStartup& outcome) {
  if (!emulated_ || outcome.procedure_called || machine_.hazards().size() != hazards_before_) {
    return; // compared at the call, or the simulator's own checks stopped it
  }
  ++wake_ups_compared;
  if (emulated_->call) {
    Report("calls " + HexText(emulated_->call->rip) + " with RSP " + HexText(emulated_->call->rsp) +
           ", where the simulator halts (" + outcome.halted_because + ")");
    return;
  }
  if (!emulated_->halted) {
    Report(emulated_->stopped + ", where the simulator halts (" + outcome.halted_because + ")");
    return;
  }
  if (!counting_ || emulated_->buffer_after.size() != kWakeUpBufferSize) {
    return;
  }
  const uint8_t* page = reinterpret_cast<const uint8_t*>(buffer_);
  for (size_t k = 0; k < kWakeUpBufferSize; ++k) {
    if (page[k] != emulated_->buffer_after[k] &&
        !Patched(machine_.startup_check().emulated_buffer_patches, k)) {
      Report("leaves byte " + HexText(k) + " of the buffer " + HexText(emulated_->buffer_after[k]) +
             " where the simulator leaves " + HexText(page[k]));
      return;
    }
  }
}

} // namespace sim
