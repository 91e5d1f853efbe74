#pragma once

#include "platform/clock.h"

namespace sim {

/// Makes `clock` the clock of this process from now on; it must outlive every thread that
/// reads it. A thread already asleep on the previous clock finishes that sleep on it.
///
/// Until a program chooses, the simulated build runs in real time, or KORVANE_SIM_SPEEDUP
/// times faster than real time when that is set to a number above 1 (see ScaledClock).
void use_clock(platform::Clock& clock);

}  // namespace sim
