// The figures the loops are built on, checked exactly on a clock that only this test moves:
// the watchdog's 250 ms check and 500 ms silence, the speed loop's gains, a motion's 2 s stall
// window. Time stands still while the test's thread is awake, so every instant below is exact.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "GoToController.h"
#include "HealthChecker.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "platform/clock.h"
#include "spi.h"

namespace {

const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;

sim::SimBoard& board() {
    return sim::SimBoard::instance();
}

std::vector<Clock::duration> times_of(const std::vector<sim::SpiFrame>& frames, Clock::time_point start,
                                      bool (*wanted)(const sim::SpiFrame&)) {
    std::vector<Clock::duration> result;
    // Each transaction is sent twice; its first exchange stamps it.
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        if (wanted(frames[i])) {
            result.push_back(frames[i].time - start);
        }
    }
    return result;
}

bool is_version_read(const sim::SpiFrame& frame) {
    return frame.is_read() && frame.reg() == board::IDENTIFICATION_MODEL_ID;
}

bool is_emitters_off(const sim::SpiFrame& frame) {
    return frame.is_write() && frame.reg() == board::IR_1_LED && frame.received[3] == 0;
}

TEST(WatchdogTiming, ChecksEvery250msAndStopsAtTheCheckThatFinds500msOfSilence) {
    board().clear_frames();
    const auto start = platform::clock().now();
    HealthChecker::getInstance();
    platform::clock().sleep_for(1200ms);

    const auto frames = board().frames();
    // Healthy at 0 and 250 ms; silent for exactly 500 ms at the third check.
    EXPECT_EQ(times_of(frames, start, is_version_read), (std::vector<Clock::duration>{0ms, 250ms}));
    EXPECT_EQ(times_of(frames, start, is_emitters_off), (std::vector<Clock::duration>{500ms}));

    // An update at 1200 ms re-arms it: the checks at 1250 and 1500 ms find it fresh, the one at
    // 1750 ms finds 550 ms of silence.
    board().clear_frames();
    HealthChecker::getInstance().update();
    platform::clock().sleep_for(1000ms);
    const auto after = board().frames();
    EXPECT_EQ(times_of(after, start, is_version_read), (std::vector<Clock::duration>{1250ms, 1500ms}));
    EXPECT_EQ(times_of(after, start, is_emitters_off), (std::vector<Clock::duration>{1750ms}));
}

TEST(SpeedLoopGains, HeldWheelGetsTheDutyOfP15AndI5AfterOneSecond) {
    // The wheel cannot turn, so its measured speed stays 0 and the error is the ramped setpoint
    // alone: it climbs at 4 pi rad/s^2 to the 1 rad/s target, reached after 1 / (4 pi) s.
    board().stall_wheel(RIGHT_WHEEL, true);
    ClosedLoopMotorController::getInstance().set_speed(RIGHT_WHEEL, 1.0);
    platform::clock().sleep_for(1000ms);

    constexpr double ramp_s = 1.0 / (4.0 * robotGeometry::PI);
    const double expected_percent = 15.0 * 1.0 + 5.0 * (1.0 - ramp_s / 2.0);  // 19.80
    const double duty_percent = 100.0 * board().motor_state(RIGHT_WHEEL).duty / 65535.0;
    // One loop period of integral (5 %/s x 4 ms) and a duty step of the register's resolution.
    EXPECT_NEAR(duty_percent, expected_percent, 0.05);
}

TEST(MotionStallWindow, TurnTooSlowToMoveFailsTwoSecondsAfterItsStart) {
    // Far too slow to turn the wheels against their friction: no half degree of progress from
    // the start, and never near full duty, so it is the motion's own stall window that ends it.
    const auto start = platform::clock().now();
    std::string failure;
    try {
        GoToController::turn_degrees(170.0, 1e-3);
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    const auto elapsed = platform::clock().now() - start;
    EXPECT_EQ(failure, "Motion stalled");
    // The window closes at 2 s, then the stop sequence's 50 ms pause and a pass of the motion's
    // 5 ms loop.
    EXPECT_GE(elapsed, 2000ms);
    EXPECT_LE(elapsed, 2060ms);
}

}  // namespace
