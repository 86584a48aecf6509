// The SMRAM guard: closed regions are PROT_NONE host pages, and a SIGSEGV/SIGBUS handler names an
// access that lands in one. The handler reads only a fixed table of atomics and writes with
// write(2), so that it is safe to run in a signal context.
#include "sim/machine/smram_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sim/machine/current_processor.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

struct GuardedRange {
  std::atomic<uint64_t> base{0};
  std::atomic<uint64_t> size{0};
  std::atomic<bool> accessible{true};
};

GuardedRange guarded[kMaxSmramRegions];
std::atomic<size_t> guarded_count{0};
std::mutex guard_mutex;
struct sigaction previous_segv, previous_bus;
std::once_flag handler_installed;

void Protect(const GuardedRange& range, bool accessible) {
  void* base = reinterpret_cast<void*>(range.base.load());
  if (mprotect(base, range.size.load(), accessible ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
    std::fprintf(stderr, "sim: cannot change the protection of SMRAM at %p: %s\n", base,
                 std::strerror(errno));
    std::abort();
  }
}

// Digits of a number into buffer (hex or decimal), for the handler, which may not use stdio.
size_t FormatNumber(char* buffer, uint64_t value, unsigned radix) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % radix];
    value /= radix;
  } while (value != 0);
  for (size_t i = 0; i < count; i++) {
    buffer[i] = digits[count - 1 - i];
  }
  return count;
}

size_t Append(char* buffer, size_t at, const char* text) {
  size_t length = std::strlen(text);
  std::memcpy(buffer + at, text, length);
  return at + length;
}

bool InClosedSmram(uint64_t address) {
  const size_t count = guarded_count.load();
  for (size_t i = 0; i < count && i < kMaxSmramRegions; i++) {
    const uint64_t base = guarded[i].base.load();
    if (!guarded[i].accessible.load() && address >= base &&
        address - base < guarded[i].size.load()) {
      return true;
    }
  }
  return false;
}

void ChainTo(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: let the fault happen again without this handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
  if (!InClosedSmram(address)) {
    ChainTo(signal == SIGBUS ? previous_bus : previous_segv, signal, info, context);
    return;
  }
  char line[160];
  size_t at = Append(line, 0, "sim: closed SMRAM touched at 0x");
  at += FormatNumber(line + at, address, 16);
  const Processor* cpu = CurrentProcessor();
  if (cpu != nullptr) {
    at = Append(line, at, " by processor ");
    at += FormatNumber(line + at, cpu->index(), 10);
  } else {
    at = Append(line, at, " by a thread that is no processor");
  }
  at = Append(line, at, "\n");
  ssize_t written = write(STDERR_FILENO, line, at);
  (void)written;
  _exit(1);
}

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &previous_segv);
  sigaction(SIGBUS, &action, &previous_bus);
}

} // namespace

void GuardSmram(const std::vector<SmramRange>& ranges) {
  if (ranges.size() > kMaxSmramRegions) {
    std::fprintf(stderr, "sim: an SMRAM map has at most %zu regions\n", kMaxSmramRegions);
    std::abort();
  }
  ReleaseSmram();
  std::call_once(handler_installed, InstallHandler);
  std::lock_guard lock(guard_mutex);
  for (size_t i = 0; i < ranges.size(); i++) {
    guarded[i].base.store(ranges[i].base);
    guarded[i].size.store(ranges[i].size);
    guarded[i].accessible.store(false);
    Protect(guarded[i], false);
  }
  guarded_count.store(ranges.size());
}

// Opening lifts the protection before the flag says so, and closing sets the flag before the
// protection comes back, so that the handler never takes a legal access for a fault.
void SetSmramAccessible(size_t index, bool accessible) {
  std::lock_guard lock(guard_mutex);
  if (index >= guarded_count.load() || guarded[index].accessible.load() == accessible) {
    return;
  }
  if (accessible) {
    Protect(guarded[index], true);
    guarded[index].accessible.store(true);
  } else {
    guarded[index].accessible.store(false);
    Protect(guarded[index], false);
  }
}

bool SmramAccessible(size_t index) {
  return index >= guarded_count.load() || guarded[index].accessible.load();
}

void ReleaseSmram() {
  std::lock_guard lock(guard_mutex);
  const size_t count = guarded_count.load();
  for (size_t i = 0; i < count; i++) {
    Protect(guarded[i], true);
    guarded[i].accessible.store(true);
  }
  guarded_count.store(0);
}

SmramOpenForSmm::SmramOpenForSmm() {
  for (size_t i = 0; i < guarded_count.load(); i++) {
    was_open_.push_back(SmramAccessible(i));
    SetSmramAccessible(i, true);
  }
}

SmramOpenForSmm::~SmramOpenForSmm() {
  for (size_t i = 0; i < was_open_.size(); i++) {
    SetSmramAccessible(i, was_open_[i]);
  }
}

} // namespace sim
