// The set-up shared by the tests that run the driver's own assembly on an emulated 64-bit
// processor. The emulator's memory is the host's: pages are mapped at their host addresses, so the
// code and the data it addresses (RIP-relative or through pointers) are where they lie.
#pragma once

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "driver/arch/descriptor_tables.h"

namespace test {

constexpr uint64_t kEmulatedPage = 4096;
// The driver's GDT selectors the emulated code runs on: 64-bit code and flat data.
constexpr uint16_t kEmulatedCode64 = 0x38, kEmulatedData = 0x30;

// Maps the host pages under [address, address + size) at their own addresses, each page once.
inline void MapHostPages(uc_engine* uc, std::set<uint64_t>& mapped, uint64_t address, uint64_t size,
                         uint32_t perms) {
  for (uint64_t page = address & ~(kEmulatedPage - 1); page < address + size;
       page += kEmulatedPage) {
    if (mapped.insert(page).second) {
      ASSERT_EQ(uc_mem_map_ptr(uc, page, kEmulatedPage, perms, reinterpret_cast<void*>(page)),
                UC_ERR_OK);
    }
  }
}

// Copies the driver's GDT to `copy` (mapped; the emulator sets accessed bits in it), loads GDTR
// with the copy and puts the 64-bit code selector in CS and the data selector in SS, DS, ES, FS
// and GS.
inline void RunOnDriverGdt(uc_engine* uc, uint64_t* copy) {
  std::memcpy(copy, Gdt, sizeof Gdt);
  uc_x86_mmr gdtr{0, reinterpret_cast<uint64_t>(copy), sizeof Gdt - 1, 0};
  ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), UC_ERR_OK);
  uint64_t code = kEmulatedCode64, data = kEmulatedData;
  ASSERT_EQ(uc_reg_write(uc, UC_X86_REG_CS, &code), UC_ERR_OK);
  for (int reg : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
    ASSERT_EQ(uc_reg_write(uc, reg, &data), UC_ERR_OK);
  }
}

} // namespace test
