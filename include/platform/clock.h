#pragma once

#include <chrono>

// Where the daemon's time comes from. On the robot it is the steady clock; the simulated build
// may run a clock that tests drive, or one that runs faster than real time, so that the control
// loops, the watchdog and the board's physics all see the same time.
namespace platform {

/// A monotonic clock and the sleeps measured on it.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual time_point now() = 0;
    /// Returns once now() has reached `deadline` (at once if it has already).
    virtual void sleep_until(time_point deadline) = 0;

    void sleep_for(duration length) { sleep_until(now() + length); }
};

/// The clock of this process, the same object for its whole life.
Clock& clock();

}  // namespace platform
