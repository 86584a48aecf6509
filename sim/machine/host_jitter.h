// A test hook that perturbs host timing: while it is on, each perturbation point sleeps the
// calling thread for a pseudo-random few microseconds of host time, and a point that names a
// processor for that many staggers more besides, so that a higher-numbered processor comes later.
// The simulator's results must not change with it, since they are to depend on virtual time alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Sleeps up to most_us microseconds at every point, in an order the seed gives, plus stagger_us
// per processor number at the points that name one; most_us 0 turns it off.
void SetHostJitter(uint64_t seed, unsigned most_us, unsigned stagger_us = 0);
// One perturbation point: nothing while the hook is off.
void HostJitter();
void HostJitter(size_t processor);

} // namespace sim
