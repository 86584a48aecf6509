// The scenario action {"do": "interrupt", "cpu": K, "vector": V} (optional "kind", "error_code",
// "rip"): raises vector V on processor K as the hardware would, through the driver's IDT. An
// exception (a vector below 32) and a software INT n ("kind": "software") come in at once. An
// external interrupt ("kind": "external", the default) of vector 32 or more is maskable: it comes
// in at once only while the processor's interrupt flag is set, and otherwise waits until the
// processor sets the flag, or for ever.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/scenario/session.h"

namespace sim {

// An interrupt of the timeline that waited for the interrupt flag and came in later.
struct LateInterrupt {
  size_t processor;
  uint8_t vector;
  std::string outcome;
};

// Written on the thread of the processor that takes the interrupt, read by the report.
class LateInterruptLog {
public:
  // Recorded before the handler runs, since a handler that stops the processor never returns.
  size_t Taken(size_t processor, uint8_t vector);
  void SetOutcome(size_t entry, const std::string& outcome);
  std::vector<LateInterrupt> entries() const;

private:
  mutable std::mutex mutex_;
  std::vector<LateInterrupt> entries_;
};

// The interrupt is raised on processor K, whichever processor is the BSP: on the BSP the action
// runs on the calling thread, which must be the BSP's, and BspStopped passes through when the BSP
// stops in the handler.
ActionResult RaiseInterruptAction(Machine& machine, const nlohmann::json& action,
                                  const std::shared_ptr<LateInterruptLog>& late);

} // namespace sim
