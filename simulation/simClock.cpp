#include "simClock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ControlServer.h"
#include "HeldClock.h"
#include "ScaledClock.h"
#include "platform/steadyClock.h"

namespace sim {

namespace {

// A simulated daemon started with settings it cannot use says what is wrong and ends.
[[noreturn]] void refuse_to_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

double speedup_from_environment() {
    const char* value = std::getenv("KORVANE_SIM_SPEEDUP");
    if (value == nullptr) {
        return 1.0;
    }
    char* end = nullptr;
    errno = 0;
    const double factor = std::strtod(value, &end);
    if (*value == '\0' || *end != '\0' || errno != 0 || !std::isfinite(factor) || factor <= 0.0) {
        refuse_to_start(std::string("KORVANE_SIM_SPEEDUP is '") + value + "', not a factor above 0");
    }
    return factor;
}

bool start_paused_from_environment() {
    const char* value = std::getenv("KORVANE_SIM_START_PAUSED");
    if (value == nullptr || std::string(value) == "0") {
        return false;
    }
    if (std::string(value) != "1") {
        refuse_to_start(std::string("KORVANE_SIM_START_PAUSED is '") + value + "', not 0 or 1");
    }
    return true;
}

platform::Clock* clock_from_environment() {
    // Like flight-controller simulators' speed-up: everything the daemon times (loop periods,
    // the watchdog, motion stalls) and the physics run that many times faster.
    const double factor = speedup_from_environment();
    const bool start_paused = start_paused_from_environment();
    const char* control = std::getenv("KORVANE_SIM_CONTROL");
    if (control != nullptr && *control != '\0') {
        // A clock that korvane_simctl can pause and step, and the socket it does so on.
        auto* clock = new HeldClock(factor, start_paused);
        auto* server = new ControlServer(*clock);
        try {
            server->serve(control);
        } catch (const std::runtime_error& error) {
            refuse_to_start(error.what());
        }
        return clock;
    }
    if (start_paused) {
        // Nothing could ever move it on.
        refuse_to_start("KORVANE_SIM_START_PAUSED is '1', but there is no KORVANE_SIM_CONTROL to step it");
    }
    if (factor != 1.0) {
        return new ScaledClock(factor);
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
