#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "Korvane.pb.h"
#include "Odometry.h"
#include "OdometryController.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "communication/MessageProcessor.h"
#include "platform/clock.h"

namespace {

// Everything here waits for the simulated robot, so it runs on simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);
using korvane_test::wait_until;

using Counts = std::array<int, 4>;  // encoder ticks, index = port (0 right, 3 left)

using robotGeometry::PI;
constexpr double WHEEL_CIRCUMFERENCE_M = 0.071 * PI;

// Every case runs in a fresh process, so the reference counts start at zero and the
// controller starts disabled: its thread only sleeps, and the steps below are the only ones.
struct StepCase {
    const char* name;
    std::vector<Counts> steps;
    double x;
    double y;
    double theta;
    double tolerance;
};

std::ostream& operator<<(std::ostream& out, const StepCase& row) {
    return out << row.name;
}

class OdometryStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(OdometryStepTest, IntegratesStepsFromTheGivenCounts) {
    const StepCase& row = GetParam();
    auto& odometry = OdometryController::getInstance();
    for (const Counts& counts : row.steps) {
        odometry.integrate(counts);
    }
    const Odometry pose = odometry.get();
    EXPECT_NEAR(pose.get_x_position(), row.x, row.tolerance);
    EXPECT_NEAR(pose.get_y_position(), row.y, row.tolerance);
    EXPECT_NEAR(pose.get_angular_orientation(), row.theta, row.tolerance);
    EXPECT_GE(pose.get_angular_orientation(), -PI);
    EXPECT_LE(pose.get_angular_orientation(), PI);
}

std::vector<Counts> spin_steps(int ticks_per_step, int count) {
    // Both raw counts move the same way: the wheels turn in opposite directions.
    std::vector<Counts> steps;
    for (int k = 1; k <= count; ++k) {
        steps.push_back({ticks_per_step * k, 0, 0, ticks_per_step * k});
    }
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OdometryStepTest,
    ::testing::Values(
        // One wheel turn forward on both wheels; port 0 counts backwards for forward travel.
        StepCase{"OneTurnForward", {{-2770, 0, 0, 2770}}, WHEEL_CIRCUMFERENCE_M, 0.0, 0.0, 1e-9},
        StepCase{"OneTurnBackward", {{2770, 0, 0, -2770}}, -WHEEL_CIRCUMFERENCE_M, 0.0, 0.0, 1e-9},
        // Steps take differences from the previous counts, not absolute counts.
        StepCase{
            "TwoHalfTurnsAddUp", {{-1385, 0, 0, 1385}, {-2770, 0, 0, 2770}}, WHEEL_CIRCUMFERENCE_M, 0.0, 0.0, 1e-9},
        // Left back and right forward by 277 ticks: a left turn on the spot of 2d / 0.14.
        StepCase{"SpinLeft277Ticks", {{-277, 0, 0, -277}}, 0.0, 0.0, 0.3186473, 1e-7},
        StepCase{"SpinRight277Ticks", {{277, 0, 0, 277}}, 0.0, 0.0, -0.3186473, 1e-7},
        // One tick of the left wheel: distance 0.0000805 m, v 0.0000403 m, w -0.000575 rad; the
        // step moves along the heading at its end, hence the tiny negative y.
        StepCase{"SingleLeftTick", {{0, 0, 0, 1}}, 0.0000402623, -2.3158e-8, -0.000575176, 1e-9},
        // Ten 277-tick spins pass pi and continue from -pi, in both directions.
        StepCase{"SpinLeftWrapsPastPi", spin_steps(-277, 10), 0.0, 0.0, 10 * 0.3186472548641075 - 2 * PI, 1e-7},
        StepCase{"SpinRightWrapsPastMinusPi", spin_steps(277, 10), 0.0, 0.0, 2 * PI - 10 * 0.3186472548641075, 1e-7},
        // Ports 1 and 2 are not drive wheels.
        StepCase{"Ports1And2Ignored", {{0, 5000, -5000, 0}, {0, -123456, 98765, 0}}, 0.0, 0.0, 0.0, 0.0},
        StepCase{
            "Ports1And2IgnoredWhileDriving", {{-2770, 99999, -99999, 2770}}, WHEEL_CIRCUMFERENCE_M, 0.0, 0.0, 1e-9},
        // A forward turn after a spin goes along the new heading.
        StepCase{"ForwardAfterSpinFollowsHeading",
                 {{-277, 0, 0, -277}, {-3047, 0, 0, 2493}},
                 WHEEL_CIRCUMFERENCE_M* std::cos(0.3186472548641075),
                 WHEEL_CIRCUMFERENCE_M* std::sin(0.3186472548641075),
                 0.3186472548641075,
                 1e-9},
        // One turn of the left wheel alone in one step: half a turn of travel along the heading
        // reached at the end of the step (-1.593 rad), which lands almost straight to the right.
        StepCase{"LeftWheelOnlyArcInOneStep", {{0, 0, 0, 2770}}, -0.0025024397, -0.1114984607, -1.5932362743, 1e-9}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

Counts board_counts() {
    Counts counts{};
    for (int port = 0; port < 4; ++port) {
        counts[port] = sim::SimBoard::instance().motor_state(port).count;
    }
    return counts;
}

bool drive_wheels_at_rest() {
    auto& board = sim::SimBoard::instance();
    return board.motor_state(0).wheel_speed_rad_s == 0.0 && board.motor_state(3).wheel_speed_rad_s == 0.0;
}

// Turns the drive wheels open-loop for a while (port 0 negative and port 3 positive is
// forward), lets them coast to rest and returns the counts they stopped at.
Counts turn_wheels(double port0_power, double port3_power, std::chrono::milliseconds duration) {
    auto& motors = ClosedLoopMotorController::getInstance();
    motors.set_power(0, port0_power);
    motors.set_power(3, port3_power);
    platform::clock().sleep_for(duration);
    motors.set_power(0, 0.0);
    motors.set_power(3, 0.0);
    EXPECT_TRUE(wait_until(drive_wheels_at_rest, std::chrono::seconds(3))) << "the wheels did not stop";
    return board_counts();
}

// The heading change odometry must report for the travel between two sets of counts: the
// per-step rotations add up exactly, however the travel was cut into steps.
double rotation_between(const Counts& from, const Counts& to) {
    const double right_ticks = -(static_cast<double>(to[0]) - from[0]);
    const double left_ticks = static_cast<double>(to[3]) - from[3];
    return std::remainder((right_ticks - left_ticks) / 12418.568799001412 / 0.14, 2 * PI);
}

// The loop may be late on a loaded machine: waits (bounded) until its steps have caught up
// with the counts the wheels stopped at, then reports the orientation.
double settled_orientation(double expected) {
    auto& odometry = OdometryController::getInstance();
    wait_until([&] { return std::fabs(odometry.get().get_angular_orientation() - expected) < 1e-9; },
               std::chrono::seconds(3));
    return odometry.get().get_angular_orientation();
}

void expect_zero_pose(const Odometry& pose) {
    EXPECT_EQ(pose.get_x_position(), 0.0);
    EXPECT_EQ(pose.get_y_position(), 0.0);
    EXPECT_EQ(pose.get_angular_orientation(), 0.0);
}

// Many loop periods of 4 ms, even on a loaded machine.
constexpr auto SEVERAL_PERIODS = std::chrono::milliseconds(100);
constexpr auto DRIVE_TIME = std::chrono::milliseconds(300);

TEST(OdometryControllerTest, StartsDisabledAtTheZeroPose) {
    auto& odometry = OdometryController::getInstance();
    EXPECT_FALSE(odometry.is_enabled());
    expect_zero_pose(odometry.get());
}

TEST(OdometryControllerTest, WheelTravelWhileDisabledChangesNothing) {
    auto& odometry = OdometryController::getInstance();
    const Counts forward = turn_wheels(-40.0, 40.0, DRIVE_TIME);
    ASSERT_GT(forward[3], 500) << "the left wheel did not turn";
    ASSERT_LT(forward[0], -500) << "the right wheel did not turn";
    turn_wheels(-30.0, -30.0, DRIVE_TIME);
    platform::clock().sleep_for(SEVERAL_PERIODS);
    EXPECT_FALSE(odometry.is_enabled());
    expect_zero_pose(odometry.get());
}

TEST(OdometryControllerTest, DisableZeroesThePose) {
    auto& odometry = OdometryController::getInstance();
    odometry.integrate({-2770, 0, 0, 2770});
    odometry.integrate({-3047, 0, 0, 2493});
    ASSERT_GT(odometry.get().get_x_position(), 0.2);
    odometry.disable();
    EXPECT_FALSE(odometry.is_enabled());
    expect_zero_pose(odometry.get());
}

TEST(OdometryControllerTest, ResetZeroesThePoseAndKeepsTheState) {
    auto& odometry = OdometryController::getInstance();
    odometry.integrate({-277, 0, 0, -277});
    odometry.reset();
    EXPECT_FALSE(odometry.is_enabled());
    expect_zero_pose(odometry.get());
}

TEST(OdometryControllerTest, EnableAfterTravelWhileDisabledDoesNotJump) {
    auto& odometry = OdometryController::getInstance();
    // Travel made while odometry was off, e.g. under a DriveRequest.
    const Counts before = turn_wheels(-40.0, 40.0, DRIVE_TIME);
    ASSERT_GT(before[3], 500) << "the wheels did not turn";

    odometry.enable();
    ASSERT_TRUE(odometry.is_enabled());
    platform::clock().sleep_for(SEVERAL_PERIODS);
    expect_zero_pose(odometry.get());

    // Travel from here on does count: a spin to the left (both raw counts falling).
    const Counts after = turn_wheels(-30.0, -30.0, DRIVE_TIME);
    const double expected = rotation_between(before, after);
    ASSERT_GT(expected, 0.1) << "the wheels did not spin";
    EXPECT_NEAR(settled_orientation(expected), expected, 1e-9);
    const Odometry pose = odometry.get();
    // The forward travel before enabling is not in the position.
    EXPECT_NEAR(pose.get_x_position(), 0.0, 0.01);
    EXPECT_NEAR(pose.get_y_position(), 0.0, 0.01);
    odometry.disable();
}

TEST(OdometryControllerTest, EnableWhileEnabledKeepsThePoseAndGoesOn) {
    auto& odometry = OdometryController::getInstance();
    const Counts reference = board_counts();
    odometry.enable();
    const Counts middle = turn_wheels(-30.0, -30.0, DRIVE_TIME);
    settled_orientation(rotation_between(reference, middle));
    const Odometry first = odometry.get();
    ASSERT_GT(first.get_angular_orientation(), 0.1);

    odometry.enable();
    platform::clock().sleep_for(SEVERAL_PERIODS);
    EXPECT_EQ(odometry.get().get_angular_orientation(), first.get_angular_orientation());
    EXPECT_EQ(odometry.get().get_x_position(), first.get_x_position());

    const Counts end = turn_wheels(-30.0, -30.0, DRIVE_TIME);
    const double expected = rotation_between(reference, end);
    EXPECT_NEAR(settled_orientation(expected), expected, 1e-9);
    odometry.disable();
}

TEST(OdometryControllerTest, ReenableAfterDisableStartsFromTheCurrentCounts) {
    auto& odometry = OdometryController::getInstance();
    const Counts reference = board_counts();
    odometry.enable();
    const Counts spun = turn_wheels(-30.0, -30.0, DRIVE_TIME);
    ASSERT_GT(settled_orientation(rotation_between(reference, spun)), 0.1);
    odometry.disable();

    const Counts before = board_counts();
    const Counts after = turn_wheels(-40.0, 40.0, DRIVE_TIME);
    ASSERT_GT(after[3] - before[3], 500) << "the wheels did not turn";
    odometry.enable();
    platform::clock().sleep_for(SEVERAL_PERIODS);
    expect_zero_pose(odometry.get());
    odometry.disable();
}

TEST(OdometryReadRequestTest, IsAnsweredWithTheCurrentPose) {
    auto& odometry = OdometryController::getInstance();
    odometry.integrate({-277, 0, 0, -277});
    odometry.integrate({-3047, 0, 0, 2493});

    Korvane::OdometryReadRequest request;
    request.mutable_header()->set_message_type(Korvane::OdometryReadRequest::descriptor()->full_name());
    std::unique_ptr<google::protobuf::Message> reply(MessageProcessor::process_message(request.SerializeAsString()));

    Korvane::OdometryReadResponse response;
    ASSERT_TRUE(response.ParseFromString(reply->SerializeAsString()));
    EXPECT_EQ(response.header().message_type(), "Korvane.OdometryReadResponse");
    EXPECT_TRUE(response.status().successful());
    const Odometry pose = odometry.get();
    EXPECT_GT(pose.get_x_position(), 0.2);
    EXPECT_EQ(response.x_position(), pose.get_x_position());
    EXPECT_EQ(response.y_position(), pose.get_y_position());
    EXPECT_EQ(response.orientation(), pose.get_angular_orientation());
}

}  // namespace
