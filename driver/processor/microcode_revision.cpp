// The revision of the microcode the calling processor runs. The processor reports it in MSR 0x8B
// only when CPUID leaf 1 executes after the register was cleared.
#include "driver/arch/primitives.h"
#include "driver/processor/cpuid_leaves.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINT32 MicrocodeSignatureMsr = 0x8B;

} // namespace

UINT32 GetMicrocodeRevision() {
  WriteMsr(MicrocodeSignatureMsr, 0);
  CpuidResult Discarded;
  CpuidQuery(CpuidFeatures, &Discarded);
  return static_cast<UINT32>(ReadMsr(MicrocodeSignatureMsr) >> 32);
}
