// The runners' own figure, the period at which they call their step, read from the times the
// board was written at, on a clock that only this test moves. What each step computes is
// checked on its own in unit/test_control_steps.cpp.
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "platform/clock.h"
#include "spi.h"

namespace {

const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t LEFT_WHEEL = 3;

TEST(SpeedLoopPeriod, WritesTheDutyOfASpeedControlledPortEvery4ms) {
    auto& board = sim::SimBoard::instance();
    board.stall_wheel(LEFT_WHEEL, true);
    ClosedLoopMotorController::getInstance().set_speed(LEFT_WHEEL, 1.0);
    platform::clock().sleep_for(10ms);
    board.clear_frames();
    platform::clock().sleep_for(100ms);

    std::vector<Clock::time_point> writes;
    const auto frames = board.frames();
    // Each transaction is sent twice; its first exchange stamps it.
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        if (frames[i].is_write() && frames[i].reg() == board::MOTOR_1_PWM_H + 2 * LEFT_WHEEL) {
            writes.push_back(frames[i].time);
        }
    }
    ASSERT_EQ(writes.size(), 25U);
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i] - writes[i - 1], 4ms) << "between writes " << i - 1 << " and " << i;
    }
}

}  // namespace
