// A small harness over a unicorn engine for running the driver's assembly: memory mapped page by
// page (filled from simulated physical memory at the same addresses, up front or on the first
// access), a CPUID that answers a chosen initial APIC ID or whatever a processor answers, and a
// stop at the first HLT or at a chosen address. Failures of the engine itself throw
// std::runtime_error.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class UnicornEngine {
public:
  explicit UnicornEngine(uc_mode mode) {
    Check(uc_open(UC_ARCH_X86, mode, &uc_), "uc_open");
    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), this, 1, 0),
          "code hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(OnCpuid), this, 1, 0,
                      UC_X86_INS_CPUID),
          "cpuid hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), this, 1, 0),
          "interrupt hook");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(OnUnmapped), this,
                      1, 0),
          "unmapped-memory hook");
  }
  ~UnicornEngine() { uc_close(uc_); }
  UnicornEngine(const UnicornEngine&) = delete;
  UnicornEngine& operator=(const UnicornEngine&) = delete;

  // Maps the pages of [address, address + size) that are not mapped yet, zero-filled.
  void Map(uint64_t address, uint64_t size) {
    for (uint64_t page = address & ~0xFFFull; page < address + size; page += 0x1000) {
      if (mapped_.insert(page).second) {
        Check(uc_mem_map(uc_, page, 0x1000, UC_PROT_ALL), "uc_mem_map");
      }
    }
  }
  bool IsMapped(uint64_t address) const { return mapped_.count(address & ~0xFFFull) != 0; }
  // Maps the range and copies it from simulated physical memory (which is host memory).
  void CopyFromPhysical(uint64_t address, uint64_t size) {
    Map(address, size);
    Write(address, reinterpret_cast<const void*>(address), size);
  }
  void Write(uint64_t address, const void* data, uint64_t size) {
    Check(uc_mem_write(uc_, address, data, size), "uc_mem_write");
  }
  std::vector<uint8_t> Read(uint64_t address, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    Check(uc_mem_read(uc_, address, bytes.data(), size), "uc_mem_read");
    return bytes;
  }
  uint32_t Read32(uint64_t address) {
    uint32_t value = 0;
    std::vector<uint8_t> bytes = Read(address, 4);
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }

  uint64_t Reg(int reg) {
    uint64_t value = 0;
    Check(uc_reg_read(uc_, reg, &value), "uc_reg_read");
    return value;
  }
  void SetReg(int reg, uint64_t value) { Check(uc_reg_write(uc_, reg, &value), "uc_reg_write"); }
  uc_x86_mmr Mmr(int reg) {
    uc_x86_mmr mmr{};
    Check(uc_reg_read(uc_, reg, &mmr), "uc_reg_read mmr");
    return mmr;
  }
  void SetMmr(int reg, uint64_t base, uint32_t limit) {
    uc_x86_mmr mmr{};
    mmr.base = base;
    mmr.limit = limit;
    Check(uc_reg_write(uc_, reg, &mmr), "uc_reg_write mmr");
  }

  // Runs from begin until HLT, the stop address, or the instruction budget; returns the status.
  uc_err Run(uint64_t begin, size_t max_instructions = 10000) {
    halted_at.reset();
    stopped_at.reset();
    exception.reset();
    return uc_emu_start(uc_, begin, 0, 0, max_instructions);
  }

  // What CPUID answers: the highest standard leaf (leaf 0 EAX), the APIC ID (leaf 0xB EDX, and its
  // low 8 bits in leaf 1 EBX bits 31-24) and the level type of leaf 0xB sub-leaf 0 (ECX bits 15-8,
  // 0 for a processor without that leaf).
  uint32_t cpuid_max_leaf = 1;
  uint32_t cpuid_apic_id = 0;
  uint8_t cpuid_level_type = 1;
  // When set, CPUID answers this instead (leaf, sub-leaf; EAX, EBX, ECX, EDX).
  std::function<std::array<uint32_t, 4>(uint32_t leaf, uint32_t sub_leaf)> cpuid;
  // Called for a data access or fetch of a page that is not mapped (the page walk of paging reads
  // the tables without it): true when it mapped the page, and the access is made again.
  std::function<bool(UnicornEngine&, uint64_t page)> on_unmapped;
  std::optional<uint32_t> exception;    // the vector of the exception that stopped the run
  std::optional<uint64_t> stop_address; // stop before executing this instruction
  std::optional<uint64_t> halted_at;    // address of the HLT reached
  std::optional<uint64_t> stopped_at;
  // Called before every instruction with its address.
  std::function<void(UnicornEngine&, uint64_t)> on_instruction;

private:
  static void Check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
      throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
  }
  static void OnCode(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    UnicornEngine& self = *static_cast<UnicornEngine*>(user);
    if (self.on_instruction) {
      self.on_instruction(self, address);
    }
    if (self.stop_address && address == *self.stop_address) {
      self.stopped_at = address;
      uc_emu_stop(uc);
      return;
    }
    uint8_t opcode = 0;
    if (uc_mem_read(uc, address, &opcode, 1) == UC_ERR_OK && opcode == 0xF4) {
      self.halted_at = address;
      uc_emu_stop(uc);
    }
  }
  // The cpuid function's answer, or leaves 0, 1 and 0xB as the members above give them (every
  // other register cleared).
  static int OnCpuid(uc_engine* uc, void* user) {
    UnicornEngine& self = *static_cast<UnicornEngine*>(user);
    uint64_t leaf = 0, sub_leaf = 0;
    uc_reg_read(uc, UC_X86_REG_EAX, &leaf);
    uc_reg_read(uc, UC_X86_REG_ECX, &sub_leaf);
    uint64_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (self.cpuid) {
      const std::array<uint32_t, 4> answer = self.cpuid(uint32_t(leaf), uint32_t(sub_leaf));
      eax = answer[0], ebx = answer[1], ecx = answer[2], edx = answer[3];
    } else {
      AnswerFromMembers(self, uint32_t(leaf), eax, ebx, ecx, edx);
    }
    uc_reg_write(uc, UC_X86_REG_EAX, &eax);
    uc_reg_write(uc, UC_X86_REG_EBX, &ebx);
    uc_reg_write(uc, UC_X86_REG_ECX, &ecx);
    uc_reg_write(uc, UC_X86_REG_EDX, &edx);
    return 1;
  }
  static void AnswerFromMembers(const UnicornEngine& self, uint32_t leaf, uint64_t& eax,
                                uint64_t& ebx, uint64_t& ecx, uint64_t& edx) {
    switch (leaf) {
    case 0:
      eax = self.cpuid_max_leaf;
      break;
    case 1:
      ebx = uint64_t(self.cpuid_apic_id & 0xFF) << 24;
      break;
    case 0xB:
      ecx = uint64_t(self.cpuid_level_type) << 8;
      edx = self.cpuid_apic_id;
      break;
    }
  }
  static bool OnUnmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
    UnicornEngine& self = *static_cast<UnicornEngine*>(user);
    return self.on_unmapped && self.on_unmapped(self, address & ~0xFFFull);
  }
  static void OnInterrupt(uc_engine* uc, uint32_t vector, void* user) {
    static_cast<UnicornEngine*>(user)->exception = vector;
    uc_emu_stop(uc);
  }

  uc_engine* uc_ = nullptr;
  std::set<uint64_t> mapped_;
};

} // namespace sim
