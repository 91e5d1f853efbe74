#include "SimulatedTime.h"

#include "simClock.h"

namespace korvane_test {

sim::VirtualClock& use_virtual_clock() {
    // Never destroyed: the daemon's detached threads sleep on it until the process ends.
    static sim::VirtualClock* clock = [] {
        auto* made = new sim::VirtualClock();
        sim::use_clock(*made);
        return made;
    }();
    return *clock;
}

bool wait_until_simulated(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds step) {
    auto& clock = use_virtual_clock();
    const auto deadline = clock.now() + timeout;
    while (clock.now() < deadline) {
        if (condition()) {
            return true;
        }
        clock.sleep_for(step);
    }
    return condition();
}

}  // namespace korvane_test
