#include <cstdlib>

#include "platform/lifetime.h"

namespace platform {

std::chrono::milliseconds service_lifetime() {
    // KORVANE_SIM_LIFETIME_MS shortens the simulated daemon's life so that its end can be tested.
    if (const char* value = std::getenv("KORVANE_SIM_LIFETIME_MS")) {
        const long long milliseconds = std::atoll(value);
        if (milliseconds > 0) {
            return std::chrono::milliseconds(milliseconds);
        }
    }
    return std::chrono::hours(12);
}

}  // namespace platform
