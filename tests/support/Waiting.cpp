/*
 * Polls a condition on the process's clock, asking before each sleep, so one that already holds
 * costs no time.
 */
#include "Waiting.h"

#include "platform/clock.h"

namespace korvane_test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto& clock = platform::clock();
    const auto deadline = clock.now() + timeout;
    while (clock.now() < deadline) {
        if (condition()) {
            return true;
        }
        clock.sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace korvane_test
