// The physics as the simulated board shows it: on the process's clock, through the board's
// registers, its reset line and its test accessors, and under the daemon's speed loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "ClosedLoopMotorController.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "platform/clock.h"

namespace {

// Everything here waits for the simulated robot, so it runs on simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using korvane_test::wait_until;

using namespace std::chrono_literals;

constexpr uint8_t FORWARD = 1;
constexpr uint8_t BACKWARD = 2;
constexpr int LEFT = 3;
constexpr int RIGHT = 0;

sim::SimBoard& board() {
    return sim::SimBoard::instance();
}

void set_motor(int port, uint8_t mode, uint16_t duty) {
    board().set_registers(static_cast<uint8_t>(30 + 2 * port),
                          {static_cast<uint8_t>(duty >> 8), static_cast<uint8_t>(duty)});
    board().set_register(static_cast<uint8_t>(26 + port), mode);
}

int32_t count_register(int port) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits = (bits << 8) | board().register_value(static_cast<uint8_t>(10 + 4 * port + i));
    }
    return static_cast<int32_t>(bits);
}

void reset_board() {
    board().set_reset_line(false);
    board().set_reset_line(true);
}

// Each case runs in a process of its own under ctest; run together in one process they still
// start from a released, reset board at the centre with its wheels still.
class SimBoardPhysics : public ::testing::Test {
protected:
    void SetUp() override {
        for (int port = 0; port < 4; ++port) {
            board().stall_wheel(port, false);
        }
        reset_board();
        board().set_pose({});
        ASSERT_TRUE(wait_until(
            [] {
                for (int port = 0; port < 4; ++port) {
                    if (board().motor_state(port).wheel_speed_rad_s != 0.0) {
                        return false;
                    }
                }
                return true;
            },
            1s));
        board().set_pose({});
    }
};

TEST_F(SimBoardPhysics, TheRobotDrivesOnTheSteadyClockWithoutAnyoneAskingTheBoard) {
    const sim::Pose start = board().true_pose();
    set_motor(LEFT, FORWARD, 65535);
    set_motor(RIGHT, BACKWARD, 65535);
    platform::clock().sleep_for(300ms);
    const sim::Pose pose = board().true_pose();
    // At least 0.3 s at up to 0.71 m/s, less the first 40 ms of speeding up; a loaded
    // machine only makes the sleep, and so the drive, longer.
    EXPECT_GT(pose.x_m - start.x_m, 0.1);
    // Open loop the default robot's motors differ by 2 % and its wheels by 0.3 %: it curves
    // a little to the right, a few degrees over the drive, as a real robot does.
    EXPECT_NEAR(pose.y_m, start.y_m, 0.01);
    EXPECT_LT(pose.heading_rad - start.heading_rad, 0.0);
    EXPECT_GT(pose.heading_rad - start.heading_rad, -5.0 * robotGeometry::PI / 180.0);
    const sim::MotorState left = board().motor_state(LEFT);
    EXPECT_NEAR(left.wheel_speed_rad_s, 20.0, 0.5);
    EXPECT_NEAR(board().motor_state(RIGHT).wheel_speed_rad_s, -20.0, 0.5);
    EXPECT_EQ(left.duty, 65535);
    EXPECT_EQ(left.mode, FORWARD);
    // The count registers and the true state agree, and the mirrored wheel counts down.
    EXPECT_GT(count_register(LEFT), 1000);
    EXPECT_LT(count_register(RIGHT), -1000);
}

TEST_F(SimBoardPhysics, AResetClearsCountsAndStopsTheMotorsWhereTheRobotIs) {
    set_motor(LEFT, FORWARD, 40000);
    set_motor(RIGHT, BACKWARD, 40000);
    board().set_register(64, 1);
    platform::clock().sleep_for(200ms);
    const sim::Pose before = board().true_pose();
    ASSERT_GT(before.x_m, 0.02);
    const int32_t left_count_before = board().motor_state(LEFT).count;
    ASSERT_GT(left_count_before, 400);

    reset_board();
    // The wheels coast on after the reset and count again from zero: a few ticks may come
    // between the reset and this look, but nothing of the count before it.
    for (int port = 0; port < 4; ++port) {
        const sim::MotorState state = board().motor_state(port);
        EXPECT_LT(std::abs(state.count), left_count_before / 10) << "port " << port;
        EXPECT_EQ(state.duty, 0);
        EXPECT_EQ(state.mode, 0);
    }
    EXPECT_EQ(board().register_value(64), 0);
    EXPECT_GE(board().true_pose().x_m, before.x_m);
    // Coasting: stopped within tens of ms, having rolled on a little.
    ASSERT_TRUE(wait_until(
        [] {
            return board().motor_state(LEFT).wheel_speed_rad_s == 0.0 &&
                   board().motor_state(RIGHT).wheel_speed_rad_s == 0.0;
        },
        1s));
    EXPECT_LT(board().true_pose().x_m, before.x_m + 0.05);

    // With the wheels at rest, nothing can count between the reset and the look.
    reset_board();
    for (int port = 0; port < 4; ++port) {
        EXPECT_EQ(board().motor_state(port).count, 0) << "port " << port;
    }
}

TEST_F(SimBoardPhysics, APresetDutyDrivesFromWhenItIsSetNotFromTheLastLookAtTheBoard) {
    // Nobody looks at the board for a while; then a test sets the motors directly.
    platform::clock().sleep_for(500ms);
    set_motor(LEFT, FORWARD, 65535);
    set_motor(RIGHT, BACKWARD, 65535);
    const sim::Pose pose = board().true_pose();
    EXPECT_LT(pose.x_m, 0.01);
    EXPECT_LT(board().motor_state(LEFT).count, 300);
}

TEST_F(SimBoardPhysics, ABoardHeldInResetDrivesNothing) {
    set_motor(LEFT, FORWARD, 65535);
    set_motor(RIGHT, BACKWARD, 65535);
    board().set_register(66, 1);
    platform::clock().sleep_for(200ms);
    board().set_reset_line(false);
    const sim::Pose at_reset = board().true_pose();
    platform::clock().sleep_for(300ms);
    // Its outputs are off: the robot coasts to a stop within 0.2 s, rolling on some 70 mm from
    // its full speed, and the emitter is dark.
    EXPECT_EQ(board().motor_state(LEFT).wheel_speed_rad_s, 0.0);
    EXPECT_EQ(board().motor_state(RIGHT).wheel_speed_rad_s, 0.0);
    EXPECT_LT(board().true_pose().x_m - at_reset.x_m, 0.1);
    EXPECT_EQ(board().register_value(66), 0);
    board().set_reset_line(true);
    EXPECT_EQ(board().motor_state(LEFT).count, 0);
}

TEST_F(SimBoardPhysics, SetPoseMovesTheRobotForTheIrSensors) {
    board().set_register(66, 1);  // the front sensor's emitter
    board().set_pose({1.9, 0.0, 0.0});
    // A reading is taken as the physics steps, so some time must pass after each move.
    platform::clock().sleep_for(5ms);
    const uint16_t near = static_cast<uint16_t>((board().register_value(58) << 8) | board().register_value(59));
    board().set_pose({0.0, 0.0, 0.0});
    platform::clock().sleep_for(5ms);
    const uint16_t far = static_cast<uint16_t>((board().register_value(58) << 8) | board().register_value(59));
    EXPECT_GT(near, 20000);
    EXPECT_LT(far, 100);
    EXPECT_EQ(board().true_pose().x_m, 0.0);
}

TEST_F(SimBoardPhysics, TheSpeedLoopHoldsAWheelSpeedAndWindsUpAgainstAHeldWheel) {
    auto& controller = ClosedLoopMotorController::getInstance();
    controller.set_speed(LEFT, 8.0);
    // The setpoint ramps at 4 pi rad/s^2 to 8 rad/s in about 0.65 s; the last of the error
    // goes with the integral term, over a few seconds at these gains.
    ASSERT_TRUE(wait_until([] { return std::fabs(board().motor_state(LEFT).wheel_speed_rad_s - 8.0) < 0.5; }, 20s))
        << "speed " << board().motor_state(LEFT).wheel_speed_rad_s;
    // Once there it stays there: the loop does not ring on this motor.
    double worst = 0.0;
    for (int i = 0; i < 50; ++i) {
        platform::clock().sleep_for(10ms);
        worst = std::max(worst, std::fabs(board().motor_state(LEFT).wheel_speed_rad_s - 8.0));
    }
    EXPECT_LT(worst, 0.8);

    board().stall_wheel(LEFT, true);
    const int32_t held_count = board().motor_state(LEFT).count;
    // The wheel does not follow, so the controller pushes its output to the limit.
    EXPECT_TRUE(wait_until([] { return board().motor_state(LEFT).duty == 65535; }, 10s))
        << "duty " << board().motor_state(LEFT).duty;
    const sim::MotorState held = board().motor_state(LEFT);
    EXPECT_TRUE(held.stalled);
    EXPECT_EQ(held.count, held_count);
    EXPECT_EQ(held.mode, FORWARD);

    board().stall_wheel(LEFT, false);
    EXPECT_TRUE(wait_until([held_count] { return board().motor_state(LEFT).count > held_count + 500; }, 2s));
    controller.stop_all();
}

}  // namespace
