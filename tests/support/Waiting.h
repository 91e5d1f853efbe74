#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace korvane_test {

/// Polls `condition` every 2 ms until it holds or `timeout` has passed (a loaded machine may
/// be slow to run the daemon's threads); returns whether it came true, asking once more at
/// the deadline.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Runs `attempt` until it reports that its timing precondition held (a loaded machine may
/// stall a thread longer than a cache window); fails the test only if that never happens in
/// 20 attempts.
template <typename Attempt>
void retry_until_timely(Attempt attempt) {
    for (int i = 0; i < 20; ++i) {
        if (attempt()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the machine never ran the calls within one cache window";
}

}  // namespace korvane_test
