#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace korvane_test {

/// Polls `condition` every 2 ms of the process's clock (the robot's time, which a test may run
/// simulated) until it holds or `timeout` has passed (a loaded machine may be slow to run the
/// daemon's threads); returns whether it came true, asking once more at the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korvane_test
