/*
 * Stretches the real time since construction into simulated time, and shrinks simulated deadlines
 * back into real ones for sleeping.
 */
#include "ScaledClock.h"

#include <thread>

namespace sim {

ScaledClock::ScaledClock(double factor) : speedup(factor), origin(std::chrono::steady_clock::now()) {}

ScaledClock::time_point ScaledClock::now() {
    const auto real = std::chrono::steady_clock::now() - origin;
    return origin + std::chrono::duration_cast<duration>(real * speedup);
}

void ScaledClock::sleep_until(time_point deadline) {
    if (deadline <= origin) {
        return;
    }
    // With a factor of 10, a deadline 5 s after the origin is reached 0.5 s after it.
    const auto real = std::chrono::duration_cast<duration>((deadline - origin) / speedup);
    std::this_thread::sleep_until(origin + real);
}

}  // namespace sim
