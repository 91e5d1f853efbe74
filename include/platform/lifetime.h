#pragma once

#include <chrono>

namespace platform {

/// How long the daemon runs before it ends by itself: twelve hours on the robot. The
/// simulated build may be told a shorter life so that the end of a run can be tested.
std::chrono::milliseconds service_lifetime();

}  // namespace platform
