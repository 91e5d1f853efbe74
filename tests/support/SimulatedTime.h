#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "VirtualClock.h"

namespace korvane_test {

/// Puts the daemon, the simulated board and this test on a VirtualClock driven by the calling
/// thread (the first call; later ones return the same clock). Call it before the daemon's
/// first instance starts, from the thread that runs the test.
sim::VirtualClock& use_virtual_clock();

/// The test program runs every case on simulated time (see use_virtual_clock).
class SimulatedTime : public ::testing::Environment {
public:
    void SetUp() override { use_virtual_clock(); }
};

/// Sleeps on the virtual clock in steps of `step` until `condition` holds or `timeout` of
/// simulated time has passed; returns whether it came true, asking once more at the deadline.
bool wait_until_simulated(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                          std::chrono::milliseconds step = std::chrono::milliseconds(1));

/// Runs `attempt` once on the virtual clock (see use_virtual_clock), where time stands still
/// while the calls run, so that they always fall within one cache window; `attempt` returns
/// whether they did.
template <typename Attempt>
void within_one_window(Attempt attempt) {
    use_virtual_clock();
    EXPECT_TRUE(attempt()) << "the calls did not fall within one cache window";
}

}  // namespace korvane_test
