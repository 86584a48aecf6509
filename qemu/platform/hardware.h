// The platform's own access to the processor and the chipset: port I/O, MSRs, CPUID, the TSC and
// MMIO. The platform is not the driver: it does not use the driver's primitives.
#pragma once

#include <stdint.h>

namespace hw {

// Thin inline wrappers that turn processor instructions and volatile memory accesses into typed
// calls. They keep no state and check no argument, so the caller must know that the port, MSR,
// CPUID leaf or address exists. LocalApicId builds on MmioRead32; the rest stand alone.
inline void Out8(uint16_t Port, uint8_t Value) {
  asm volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}
inline void Out16(uint16_t Port, uint16_t Value) {
  asm volatile("outw %0, %1" : : "a"(Value), "Nd"(Port));
}
inline void Out32(uint16_t Port, uint32_t Value) {
  asm volatile("outl %0, %1" : : "a"(Value), "Nd"(Port));
}
inline uint8_t In8(uint16_t Port) {
  uint8_t Value;
  asm volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline uint64_t ReadMsr(uint32_t Index) {
  uint32_t Low, High;
  asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // RDMSR returns the halves in EDX:EAX; High is widened before the shift, which would otherwise
  // lose it.
  return (uint64_t(High) << 32) | Low;
}
struct CpuidResult {
  uint32_t Eax, Ebx, Ecx, Edx;
};
inline CpuidResult Cpuid(uint32_t Leaf, uint32_t SubLeaf = 0) {
  CpuidResult R;
  asm volatile("cpuid"
               : "=a"(R.Eax), "=b"(R.Ebx), "=c"(R.Ecx), "=d"(R.Edx)
               : "a"(Leaf), "c"(SubLeaf));
  return R;
}
inline uint64_t ReadTsc() {
  uint32_t Low, High;
  asm volatile("rdtsc" : "=a"(Low), "=d"(High));
  return (uint64_t(High) << 32) | Low;
}
inline void Pause() {
  asm volatile("pause");
}
inline bool InterruptsEnabled() {
  uint64_t Flags;
  asm volatile("pushfq; popq %0" : "=r"(Flags));
  // 0x200 is bit 9 of RFLAGS, the interrupt flag.
  return (Flags & 0x200) != 0;
}
inline uint32_t MmioRead32(uint64_t Address) {
  return *reinterpret_cast<volatile uint32_t*>(Address);
}
inline void MmioWrite32(uint64_t Address, uint32_t Value) {
  *reinterpret_cast<volatile uint32_t*>(Address) = Value;
}

// The boot stub's page tables map the low 64 GiB (boot_stub.nasm): RAM above is left unused.
constexpr uint64_t MappedMemoryLimit = 64ull << 30;
constexpr uint64_t LocalApicBase = 0xFEE00000;
constexpr uint64_t IoApicBase = 0xFEC00000;

inline uint32_t LocalApicId() {
  // The xAPIC ID register keeps the ID in bits 31 to 24, so a register value of 0x03000000 gives
  // 3.
  return MmioRead32(LocalApicBase + 0x20) >> 24;
}

inline uint64_t ReadCr0() {
  uint64_t Value;
  asm volatile("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

} // namespace hw
