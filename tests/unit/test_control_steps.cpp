// The control steps called at instants the test chooses, with none of the threads that run them
// in the daemon: the speed loop's iteration, the watchdog's check, the odometry step and the
// stall rule of a motion's pass, each computing from the time it is given.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "MotionStallGuard.h"
#include "Motors.h"
#include "OdometryController.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "WatchdogState.h"
#include "WheelFollowGuard.h"
#include "platform/clock.h"
#include "simClock.h"

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint T0 = TimePoint(1000s);

/// Stands still wherever the test puts it. Nothing here sleeps on it: the steps run on the
/// test's thread alone.
class StillClock : public platform::Clock {
public:
    time_point now() override { return at; }
    void sleep_until(time_point deadline) override {
        if (deadline > at) {
            throw std::logic_error("a step slept on a clock that only the test moves");
        }
    }

    time_point at = T0;
};

// --- The watchdog's check ---------------------------------------------------------------------

using Action = WatchdogState::Action;

struct WatchdogCase {
    const char* name;
    std::vector<int> updates_ms;  // after the start at 0, which counts as an update
    std::vector<Action> every_250ms_from_0;
};

std::ostream& operator<<(std::ostream& out, const WatchdogCase& row) {
    return out << row.name;
}

class WatchdogCheck : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogCheck, DecidesFromTheLastUpdateAlone) {
    const WatchdogCase& row = GetParam();
    WatchdogState state(T0);
    auto next_update = row.updates_ms.begin();
    for (size_t i = 0; i < row.every_250ms_from_0.size(); ++i) {
        const auto check_at = T0 + std::chrono::milliseconds(250 * i);
        while (next_update != row.updates_ms.end() && T0 + std::chrono::milliseconds(*next_update) <= check_at) {
            state.update(T0 + std::chrono::milliseconds(*next_update));
            ++next_update;
        }
        EXPECT_EQ(state.check(check_at), row.every_250ms_from_0[i]) << "check at " << 250 * i << " ms";
    }
}

constexpr Action EX = Action::EXCHANGE;
constexpr Action STOP = Action::STOP;
constexpr Action NONE = Action::NONE;

INSTANTIATE_TEST_SUITE_P(
    Silences, WatchdogCheck,
    ::testing::Values(WatchdogCase{"SilentFromTheStartStopsAt500", {}, {EX, EX, STOP, NONE, NONE}},
                      WatchdogCase{"UpdateAt10StopsAt750", {10}, {EX, EX, EX, STOP, NONE}},
                      WatchdogCase{"UpdateAt499StopsAt1000", {499}, {EX, EX, EX, EX, STOP}},
                      WatchdogCase{"UpdatesEvery250NeverStop", {250, 500, 750, 1000}, {EX, EX, EX, EX, EX}},
                      WatchdogCase{"StopsOncePerSilence", {600}, {EX, EX, STOP, EX, EX, STOP, NONE}}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return info.param.name; });

// --- The stall rule of a motion's pass --------------------------------------------------------

TEST(MotionStall, StallsAtExactlyTwoSecondsWithoutProgress) {
    MotionStallGuard guard(0.5, 0.001, T0);
    EXPECT_NO_THROW(guard.check(0.5, T0 + 1999ms));
    EXPECT_THROW(guard.check(0.5, T0 + 2000ms), std::runtime_error);
}

TEST(MotionStall, ProgressRestartsTheWindowAndTooLittleDoesNot) {
    MotionStallGuard guard(0.5, 0.001, T0);
    guard.check(0.4995, T0 + 500ms);  // half a millimetre: not progress
    guard.check(0.499, T0 + 1000ms);  // a millimetre: the window starts again here
    EXPECT_NO_THROW(guard.check(0.4985, T0 + 2999ms));
    try {
        guard.check(0.4985, T0 + 3000ms);
        ADD_FAILURE() << "no stall at 2 s after the last progress";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Motion stalled");
    }
}

TEST(MotionStall, MovingAwayIsNoProgress) {
    MotionStallGuard guard(-0.5, 0.001, T0);
    guard.check(-0.6, T0 + 1000ms);
    EXPECT_THROW(guard.check(-0.6, T0 + 2000ms), std::runtime_error);
}

// --- The speed loop's iteration and the odometry step on the simulated board ------------------

class SteppedOnBoard : public ::testing::Test {
protected:
    void SetUp() override { sim::use_clock(clock); }

    static sim::SimBoard& board() { return sim::SimBoard::instance(); }

    StillClock clock;
};

// Duty register of `percent` on a port, as Motors writes it.
uint16_t duty_of(double percent) {
    return static_cast<uint16_t>(std::fabs(percent) * (65535.0 / 100.0));
}

constexpr uint8_t LEFT = robotGeometry::LEFT_WHEEL_PORT;

struct SpeedCase {
    const char* name;
    double target_rad_s;
    std::vector<int> steps_ms;  // after speed mode was entered at 0
    double percent;             // after the last step: P 15 and I 5 on a held wheel
};

std::ostream& operator<<(std::ostream& out, const SpeedCase& row) {
    return out << row.name;
}

class SpeedStep : public SteppedOnBoard, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedStep, DrivesTheDutyOfItsGainsAtTheGivenTime) {
    const SpeedCase& row = GetParam();
    board().stall_wheel(LEFT, true);  // measured speed 0 throughout
    auto controller = ClosedLoopMotorController::without_runner();
    controller->set_speed(LEFT, row.target_rad_s);
    // The clock stays at 0: the steps go by the time they are given alone.
    for (int step_ms : row.steps_ms) {
        ASSERT_TRUE(controller->step(T0 + std::chrono::milliseconds(step_ms)));
    }
    const auto motor = board().motor_state(LEFT);
    EXPECT_EQ(motor.duty, duty_of(row.percent));
    EXPECT_EQ(motor.mode, row.target_rad_s > 0 ? Motors::FORWARD : Motors::BACKWARD);
    EXPECT_EQ(controller->speed_loop_iterations(), row.steps_ms.size());
}

INSTANTIATE_TEST_SUITE_P(HeldWheel, SpeedStep,
                         ::testing::Values(
                             // 15 x 1 + 5 x 0.1 s x (0 + 1) / 2
                             SpeedCase{"OneStepOf100ms", 1.0, {100}, 15.25},
                             // then + 5 x 0.1 s x (1 + 1) / 2
                             SpeedCase{"TwoStepsOf100ms", 1.0, {100, 200}, 15.75},
                             SpeedCase{"Backwards", -1.0, {100, 200}, 15.75},
                             // A gap over 100 ms integrates nothing; the next 100 ms step integrates again.
                             SpeedCase{"GapIntegratesNothing", 1.0, {150}, 15.0},
                             SpeedCase{"StepAfterAGap", 1.0, {150, 250}, 15.5},
                             // The setpoint ramps at 4 pi rad/s^2: 4 pi x 0.05 s, P and I on that.
                             SpeedCase{"RampedSetpoint", 10.0, {50}, 15.125 * 4 * robotGeometry::PI * 0.05}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) { return info.param.name; });

TEST_F(SteppedOnBoard, HeldWheelStopsOneSecondAfterItsDutyWentFull) {
    board().stall_wheel(LEFT, true);
    auto controller = ClosedLoopMotorController::without_runner();
    controller->set_speed(LEFT, 20.0);
    std::chrono::milliseconds full_since{-1};
    std::chrono::milliseconds stopped_at{-1};
    for (std::chrono::milliseconds at = 4ms; at <= 3000ms && stopped_at < 0ms; at += 4ms) {
        controller->step(T0 + at);
        if (full_since < 0ms && board().motor_state(LEFT).duty >= duty_of(WheelFollowGuard::FULL_DUTY_PERCENT)) {
            full_since = at;
        }
        if (controller->stopped_for_not_following(LEFT)) {
            stopped_at = at;
        }
    }
    ASSERT_GE(full_since, 0ms) << "the duty never went full";
    EXPECT_EQ(stopped_at - full_since, WheelFollowGuard::WINDOW);
    EXPECT_EQ(board().motor_state(LEFT).duty, 0);
    EXPECT_EQ(controller->control_mode(LEFT), ClosedLoopMotorController::POWER);
}

TEST_F(SteppedOnBoard, SpeedStepIdleWithoutSpeedControl) {
    auto controller = ClosedLoopMotorController::without_runner();
    controller->set_power(LEFT, 20.0);
    EXPECT_FALSE(controller->step(T0 + 4ms));
    EXPECT_EQ(board().motor_state(LEFT).duty, duty_of(20.0));
    EXPECT_EQ(controller->speed_loop_iterations(), 0U);
}

TEST_F(SteppedOnBoard, OdometryStepIntegratesTheCountsWhileEnabled) {
    auto odometry = OdometryController::without_runner();
    Motors::set_power(LEFT, 50.0);
    clock.at = T0 + 100ms;
    EXPECT_FALSE(odometry->step(clock.at));
    EXPECT_EQ(odometry->get().get_x_position(), 0.0);

    odometry->enable();  // counts so far are not travel
    const int32_t from = board().motor_state(LEFT).count;
    clock.at = T0 + 600ms;
    ASSERT_TRUE(odometry->step(clock.at));
    const int32_t to = board().motor_state(LEFT).count;
    ASSERT_GT(to - from, 100) << "the left wheel did not turn";

    // The left wheel alone: the centre moves half its travel, turning right about the other.
    const double left_m = (to - from) / robotGeometry::TICKS_PER_METRE;
    const double turn = -left_m / robotGeometry::TRACK_WIDTH_M;
    EXPECT_DOUBLE_EQ(odometry->get().get_x_position(), std::cos(turn) * left_m / 2);
    EXPECT_DOUBLE_EQ(odometry->get().get_y_position(), std::sin(turn) * left_m / 2);
    EXPECT_DOUBLE_EQ(odometry->get().get_angular_orientation(), turn);
    Motors::set_power(LEFT, 0.0);
}

}  // namespace
