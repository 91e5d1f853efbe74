#include "simClock.h"

#include <atomic>
#include <cstdlib>

#include "ScaledClock.h"
#include "platform/steadyClock.h"

namespace sim {

namespace {

platform::Clock* clock_from_environment() {
    // Like flight-controller simulators' speed-up: everything the daemon times (loop periods,
    // the watchdog, motion stalls) and the physics run that many times faster.
    if (const char* value = std::getenv("KORVANE_SIM_SPEEDUP")) {
        const double factor = std::atof(value);
        if (factor > 1.0) {
            return new ScaledClock(factor);
        }
    }
    return new platform::SteadyClock();
}

// Never destroyed: detached threads sleep on these until the very end of the process.
platform::Clock& environment_clock() {
    static platform::Clock* const chosen = clock_from_environment();
    return *chosen;
}

std::atomic<platform::Clock*>& process_clock() {
    static std::atomic<platform::Clock*> current{&environment_clock()};
    return current;
}

}  // namespace

void use_clock(platform::Clock& clock) {
    process_clock().store(&clock);
}

}  // namespace sim

namespace platform {

Clock& clock() {
    return *sim::process_clock().load();
}

}  // namespace platform
