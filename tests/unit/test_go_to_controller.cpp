#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "GoToController.h"
#include "Motors.h"
#include "OdometryController.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "platform/clock.h"

namespace {

// The motions run on this thread and wait only for the simulated wheels: simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using Clmc = ClosedLoopMotorController;
constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

enum class Motion { DRIVE, TURN };

void run_motion(Motion motion, double amount, double speed) {
    if (motion == Motion::DRIVE) {
        GoToController::drive_distance(amount, speed);
    } else {
        GoToController::turn_degrees(amount, speed);
    }
}

void expect_odometry_untouched() {
    auto& odometry = OdometryController::getInstance();
    EXPECT_FALSE(odometry.is_enabled());
    const Odometry pose = odometry.get();
    EXPECT_EQ(pose.get_x_position(), 0.0);
    EXPECT_EQ(pose.get_y_position(), 0.0);
    EXPECT_EQ(pose.get_angular_orientation(), 0.0);
}

void expect_ports_never_commanded() {
    auto& motors = Clmc::getInstance();
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(motors.control_mode(port), Clmc::NONE) << "port " << int(port);
    }
}

// --- Inverse kinematics -------------------------------------------------------------------

struct KinematicsCase {
    const char* name;
    double v_m_s;
    double w_rad_s;
    double port0_rad_s;  // right wheel, sent negated
    double port3_rad_s;  // left wheel
};

std::ostream& operator<<(std::ostream& out, const KinematicsCase& row) {
    return out << row.name;
}

class InverseKinematicsTest : public ::testing::TestWithParam<KinematicsCase> {};

TEST_P(InverseKinematicsTest, CommandsBothDriveWheelSpeeds) {
    const KinematicsCase& row = GetParam();
    GoToController::diff_drive_inverse_kinematics(row.v_m_s, row.w_rad_s);

    auto& motors = Clmc::getInstance();
    EXPECT_EQ(motors.control_mode(RIGHT_WHEEL), Clmc::SPEED);
    EXPECT_EQ(motors.control_mode(LEFT_WHEEL), Clmc::SPEED);
    EXPECT_NEAR(motors.speed_target(RIGHT_WHEEL), row.port0_rad_s, 1e-6);
    EXPECT_NEAR(motors.speed_target(LEFT_WHEEL), row.port3_rad_s, 1e-6);
    EXPECT_EQ(motors.control_mode(1), Clmc::NONE);
    EXPECT_EQ(motors.control_mode(2), Clmc::NONE);
    // Kinematics is a motor command only; it does not switch odometry on.
    expect_odometry_untouched();
}

INSTANTIATE_TEST_SUITE_P(Body, InverseKinematicsTest,
                         ::testing::Values(
                             // Straight ahead: both wheels forward at 0.1 / 0.0355 rad/s, port 0 negated.
                             KinematicsCase{"Forward", 0.1, 0.0, -2.8169014, 2.8169014},
                             KinematicsCase{"Backward", -0.1, 0.0, 2.8169014, -2.8169014},
                             // Left turn on the spot: right wheel forward (negative on port 0), left wheel backward.
                             KinematicsCase{"SpinLeft", 0.0, 1.0, -1.9718310, -1.9718310},
                             KinematicsCase{"SpinRight", 0.0, -1.0, 1.9718310, 1.9718310},
                             // Forward while turning left: the right (outer) wheel is faster.
                             KinematicsCase{"ArcLeft", 0.1, 1.0, -4.7887324, 0.8450704},
                             // Zero is a held speed of zero, not a release of the wheels.
                             KinematicsCase{"Still", 0.0, 0.0, 0.0, 0.0}),
                         [](const ::testing::TestParamInfo<KinematicsCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(InverseKinematicsTest, SecondCommandReplacesTheTargets) {
    GoToController::diff_drive_inverse_kinematics(0.1, 0.0);
    GoToController::diff_drive_inverse_kinematics(0.0, 1.0);
    auto& motors = Clmc::getInstance();
    EXPECT_NEAR(motors.speed_target(RIGHT_WHEEL), -1.9718310, 1e-6);
    EXPECT_NEAR(motors.speed_target(LEFT_WHEEL), -1.9718310, 1e-6);
}

// --- Refused motions ----------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    Motion motion;
    double amount;
    double speed;
    bool other_motion_running;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& row) {
    return out << row.name;
}

class RefusedMotionTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedMotionTest, FailsAtOnceAndMovesNothing) {
    const RefusalCase& row = GetParam();
    auto& odometry = OdometryController::getInstance();
    if (row.other_motion_running) {
        ASSERT_TRUE(odometry.try_claim_motion());
    }

    std::string error;
    try {
        run_motion(row.motion, row.amount, row.speed);
    } catch (const std::exception& exception) {
        error = exception.what();
    }

    EXPECT_EQ(error, row.message);
    // Not even the stop sequence ran: it would have left ports 0 and 3 under power control.
    expect_ports_never_commanded();
    expect_odometry_untouched();

    // A refusal must not take the claim (or keep another motion's): after the running motion
    // ends, the next one may start.
    if (row.other_motion_running) {
        EXPECT_FALSE(odometry.try_claim_motion());
        odometry.release_motion();
    }
    EXPECT_TRUE(odometry.try_claim_motion());
    odometry.release_motion();
}

constexpr const char* BAD_LINEAR = "velocity_m_s must be a non-zero, finite speed";
constexpr const char* BAD_ANGULAR = "velocity_rad_s must be a non-zero, finite speed";
constexpr const char* BUSY = "Another motion is in progress";
constexpr const char* BAD_DISTANCE = "distance_m must be a finite distance";
constexpr const char* BAD_ANGLE = "angle_degrees must be a finite angle";

INSTANTIATE_TEST_SUITE_P(Requests, RefusedMotionTest,
                         ::testing::Values(
                             // Zero (also an absent field) would be pushed to the positive floor and never settle.
                             RefusalCase{"DriveZeroSpeed", Motion::DRIVE, 0.5, 0.0, false, BAD_LINEAR},
                             RefusalCase{"DriveNegativeZeroSpeed", Motion::DRIVE, -0.5, -0.0, false, BAD_LINEAR},
                             RefusalCase{"DriveNaNSpeed", Motion::DRIVE, 0.5, NaN, false, BAD_LINEAR},
                             RefusalCase{"DriveInfiniteSpeed", Motion::DRIVE, 0.5, INF, false, BAD_LINEAR},
                             RefusalCase{"DriveMinusInfiniteSpeed", Motion::DRIVE, 0.5, -INF, false, BAD_LINEAR},
                             RefusalCase{"TurnZeroSpeed", Motion::TURN, 90.0, 0.0, false, BAD_ANGULAR},
                             RefusalCase{"TurnNaNSpeed", Motion::TURN, -90.0, NaN, false, BAD_ANGULAR},
                             RefusalCase{"TurnInfiniteSpeed", Motion::TURN, 90.0, INF, false, BAD_ANGULAR},
                             // A target that is never reached would hold the server for ever.
                             RefusalCase{"DriveInfiniteDistance", Motion::DRIVE, INF, 0.2, false, BAD_DISTANCE},
                             RefusalCase{"DriveMinusInfiniteDistance", Motion::DRIVE, -INF, 0.2, false, BAD_DISTANCE},
                             RefusalCase{"DriveNaNDistance", Motion::DRIVE, NaN, 0.2, false, BAD_DISTANCE},
                             RefusalCase{"TurnInfiniteAngle", Motion::TURN, INF, 1.0, false, BAD_ANGLE},
                             RefusalCase{"TurnNaNAngle", Motion::TURN, NaN, 1.0, false, BAD_ANGLE},
                             // Another motion holds the pose and the drive wheels.
                             RefusalCase{"DriveWhileAnotherRuns", Motion::DRIVE, 0.5, 0.2, true, BUSY},
                             RefusalCase{"TurnWhileAnotherRuns", Motion::TURN, 90.0, 3.0, true, BUSY},
                             // Even one that would only run the stop sequence: it would disable the other's odometry.
                             RefusalCase{"TinyDriveWhileAnotherRuns", Motion::DRIVE, 0.0, 0.2, true, BUSY}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Motions with nothing to do -----------------------------------------------------------

struct StopOnlyCase {
    const char* name;
    Motion motion;
    double amount;
    double speed;
};

std::ostream& operator<<(std::ostream& out, const StopOnlyCase& row) {
    return out << row.name;
}

class StopOnlyMotionTest : public ::testing::TestWithParam<StopOnlyCase> {};

void expect_drive_wheels_coasting() {
    auto& motors = Clmc::getInstance();
    auto& board = sim::SimBoard::instance();
    for (uint8_t port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        EXPECT_EQ(motors.control_mode(port), Clmc::POWER) << "port " << int(port);
        const sim::MotorState state = board.motor_state(port);
        EXPECT_EQ(state.duty, 0) << "port " << int(port);
        EXPECT_EQ(state.mode, Motors::COAST) << "port " << int(port);
    }
}

TEST_P(StopOnlyMotionTest, RunsOnlyTheStopSequence) {
    const StopOnlyCase& row = GetParam();
    const auto start = platform::clock().now();
    run_motion(row.motion, row.amount, row.speed);
    const auto elapsed = platform::clock().now() - start;

    // The stop sequence's pause, and no driving loop: generous for a loaded machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    expect_drive_wheels_coasting();
    auto& motors = Clmc::getInstance();
    EXPECT_EQ(motors.speed_target(RIGHT_WHEEL), 0.0);
    EXPECT_EQ(motors.speed_target(LEFT_WHEEL), 0.0);
    EXPECT_EQ(motors.control_mode(1), Clmc::NONE);
    EXPECT_EQ(motors.control_mode(2), Clmc::NONE);
    expect_odometry_untouched();
    EXPECT_TRUE(OdometryController::getInstance().try_claim_motion()) << "the motion kept its claim";
}

INSTANTIATE_TEST_SUITE_P(WithinTolerance, StopOnlyMotionTest,
                         ::testing::Values(
                             // Distances within the 1 cm stop tolerance, either way and with either sign of speed.
                             StopOnlyCase{"DriveZero", Motion::DRIVE, 0.0, 0.2},
                             StopOnlyCase{"DriveOneCentimetre", Motion::DRIVE, 0.01, 0.2},
                             StopOnlyCase{"DriveOneCentimetreBack", Motion::DRIVE, -0.01, 0.2},
                             StopOnlyCase{"DriveHalfCentimetreNegativeSpeed", Motion::DRIVE, 0.005, -0.2},
                             // Angles that wrap to (almost) nothing, and one under the half-degree tolerance.
                             StopOnlyCase{"TurnFullCircle", Motion::TURN, 360.0, 1.0},
                             StopOnlyCase{"TurnFullCircleBack", Motion::TURN, -360.0, 1.0},
                             StopOnlyCase{"TurnTwoCircles", Motion::TURN, 720.0, 2.0},
                             StopOnlyCase{"TurnUnderHalfDegree", Motion::TURN, 0.4, 1.0}),
                         [](const ::testing::TestParamInfo<StopOnlyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(StopOnlyMotionTest, LeavesOdometryEnabledByOthersAsFound) {
    auto& odometry = OdometryController::getInstance();
    auto& motors = Clmc::getInstance();
    auto& board = sim::SimBoard::instance();
    odometry.enable();
    // Spin the robot a little open-loop, so the pose is not the zero pose.
    motors.set_power(RIGHT_WHEEL, -30.0);
    motors.set_power(LEFT_WHEEL, -30.0);
    platform::clock().sleep_for(std::chrono::milliseconds(300));
    motors.set_power(RIGHT_WHEEL, 0.0);
    motors.set_power(LEFT_WHEEL, 0.0);
    const auto deadline = platform::clock().now() + std::chrono::seconds(3);
    while ((board.motor_state(RIGHT_WHEEL).wheel_speed_rad_s != 0.0 ||
            board.motor_state(LEFT_WHEEL).wheel_speed_rad_s != 0.0) &&
           platform::clock().now() < deadline) {
        platform::clock().sleep_for(std::chrono::milliseconds(2));
    }
    platform::clock().sleep_for(std::chrono::milliseconds(100));
    const Odometry before = odometry.get();
    ASSERT_GT(before.get_angular_orientation(), 0.1);

    GoToController::drive_distance(0.0, 0.2);

    EXPECT_TRUE(odometry.is_enabled());
    // Holding speed 0 for the stop pause may stir the wheels by a tick or so, no more.
    EXPECT_NEAR(odometry.get().get_angular_orientation(), before.get_angular_orientation(), 1e-3);
    EXPECT_NEAR(odometry.get().get_x_position(), before.get_x_position(), 1e-3);
    expect_drive_wheels_coasting();
    odometry.disable();
}

}  // namespace
