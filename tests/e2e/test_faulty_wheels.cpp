// A wheel under speed control that does not follow its target (a reversed or dead encoder, a
// jammed wheel, a reversed motor) is stopped after a second at full duty, with one error line;
// on a sound robot, in every routine that drives it hard, it never is.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ClientRequests.h"
#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "SimulatedCall.h"
#include "SimulatedTime.h"
#include "platform/clock.h"

using namespace korvane_test;

namespace {

const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using Clmc = ClosedLoopMotorController;
using namespace std::chrono_literals;

constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;
constexpr uint16_t FULL_DUTY = 65535;
// The guard's own line; a motion it ends also logs its answer, "... does not follow its target".
constexpr const char* NOT_FOLLOWING = "does not follow its target: ";

sim::SimBoard& board() {
    return sim::SimBoard::instance();
}

double seconds_since(platform::Clock::time_point start) {
    return std::chrono::duration<double>(platform::clock().now() - start).count();
}

std::string guard_line(uint8_t port, const std::string& reason) {
    return "Wheel on port " + std::to_string(port) + " does not follow its target: " + reason +
           "; power 0 until commanded again";
}

/// The wheel wired to `port` has stood still (by its own count, which a dead encoder does not
/// show) for 300 ms; false if it still turns after 5 s.
bool wheel_comes_to_rest(uint8_t port) {
    return wait_until_simulated(
        [port] {
            const int32_t before = board().motor_state(port).wheel_count;
            platform::clock().sleep_for(300ms);
            return board().motor_state(port).wheel_count == before;
        },
        5000ms);
}

Korvane::DriveDistanceRequest drive_distance(double distance_m, double velocity_m_s) {
    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(distance_m);
    request.set_velocity_m_s(velocity_m_s);
    return request;
}

Korvane::TurnDegreesRequest turn_degrees(double angle_degrees, double velocity_rad_s) {
    auto request = make_request<Korvane::TurnDegreesRequest>();
    request.set_angle_degrees(angle_degrees);
    request.set_velocity_rad_s(velocity_rad_s);
    return request;
}

// --- Faults on a held wheel -----------------------------------------------------------------

struct FaultCase {
    const char* name;
    void (sim::SimBoard::*fault)(int port, bool on);
    uint8_t port;
    double target_rad_s;
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& row) {
    return out << row.name;
}

class HeldWheelFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { start_daemon({true, false, false}); }
};

TEST_P(HeldWheelFaultTest, StopsThePortWithOneLineUntilCommandedAgain) {
    const FaultCase& row = GetParam();
    LogCapture capture;
    auto& controller = Clmc::getInstance();
    (board().*row.fault)(row.port, true);

    const auto commanded = platform::clock().now();
    ASSERT_TRUE(set_speeds({{row.port, row.target_rad_s}}).status().successful());
    ASSERT_TRUE(wait_until_simulated([&] { return board().motor_state(row.port).duty == FULL_DUTY; }, 2000ms))
        << "the fault never drove the port to full duty";
    ASSERT_TRUE(wait_until_simulated(
        [&] { return board().motor_state(row.port).duty == 0 && controller.control_mode(row.port) == Clmc::POWER; },
        3000ms))
        << "the port is still driven, duty " << board().motor_state(row.port).duty;
    const double trip_s = seconds_since(commanded);
    std::cout << row.name << ": power 0 after " << trip_s << " s of simulated time" << std::endl;
    RecordProperty("trip_s", std::to_string(trip_s));
    // A second at full duty, reached within a few tenths of a second of the command.
    EXPECT_GE(trip_s, 1.0);
    EXPECT_LT(trip_s, 1.6);

    EXPECT_TRUE(wheel_comes_to_rest(row.port)) << "the wheel keeps turning";
    platform::clock().sleep_for(1000ms);
    EXPECT_EQ(board().motor_state(row.port).duty, 0);
    EXPECT_EQ(controller.control_mode(row.port), Clmc::POWER);
    EXPECT_EQ(controller.speed_target(row.port), 0.0);
    EXPECT_EQ(capture.count(NOT_FOLLOWING), 1);
    EXPECT_EQ(capture.count(guard_line(row.port, row.reason)), 1);

    // Mended and commanded again, the wheel is held as any other.
    (board().*row.fault)(row.port, false);
    ASSERT_TRUE(set_speeds({{row.port, row.target_rad_s}}).status().successful());
    EXPECT_EQ(controller.control_mode(row.port), Clmc::SPEED);
    EXPECT_TRUE(wait_for_held_speeds({{row.port, row.target_rad_s}}, 0.05));
    EXPECT_EQ(capture.count(NOT_FOLLOWING), 1);
}

constexpr const char* WRONG_SIGN = "its speed has the wrong sign";
constexpr const char* COUNT_STILL = "its encoder count does not change";

INSTANTIATE_TEST_SUITE_P(
    Faults, HeldWheelFaultTest,
    ::testing::Values(FaultCase{"EncoderReversedLeft", &sim::SimBoard::reverse_encoder, LEFT_WHEEL, 10.0, WRONG_SIGN},
                      FaultCase{"EncoderReversedRight", &sim::SimBoard::reverse_encoder, RIGHT_WHEEL, -10.0,
                                WRONG_SIGN},
                      FaultCase{"EncoderDeadRight", &sim::SimBoard::kill_encoder, RIGHT_WHEEL, -10.0, COUNT_STILL},
                      FaultCase{"EncoderDeadPort1", &sim::SimBoard::kill_encoder, 1, 6.0, COUNT_STILL},
                      FaultCase{"WheelJammedLeft", &sim::SimBoard::jam_wheel, LEFT_WHEEL, 10.0, COUNT_STILL},
                      FaultCase{"MotorReversedLeft", &sim::SimBoard::reverse_motor, LEFT_WHEEL, 10.0, WRONG_SIGN},
                      FaultCase{"MotorReversedPort2", &sim::SimBoard::reverse_motor, 2, -6.0, WRONG_SIGN}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A fault that comes while the wheel is held: the reading turns round at the velocity's rate
// limit, within a few hundredths of a second, and the port is stopped a second after the PID
// reaches full duty.
TEST_P(HeldWheelFaultTest, ThatComesWhileHeldStopsThePortToo) {
    const FaultCase& row = GetParam();
    LogCapture capture;
    auto& controller = Clmc::getInstance();
    ASSERT_TRUE(set_speeds({{row.port, row.target_rad_s}}).status().successful());
    ASSERT_TRUE(wait_for_held_speeds({{row.port, row.target_rad_s}}, 0.05));

    const auto broken = platform::clock().now();
    (board().*row.fault)(row.port, true);
    ASSERT_TRUE(wait_until_simulated(
        [&] { return board().motor_state(row.port).duty == 0 && controller.control_mode(row.port) == Clmc::POWER; },
        5000ms))
        << "the port is still driven, duty " << board().motor_state(row.port).duty;
    const double trip_s = seconds_since(broken);
    std::cout << row.name << " while held: power 0 after " << trip_s << " s of simulated time" << std::endl;
    EXPECT_GE(trip_s, 1.0);
    EXPECT_LT(trip_s, 1.6);
    EXPECT_EQ(capture.count(NOT_FOLLOWING), 1);
    EXPECT_EQ(capture.count(guard_line(row.port, row.reason)), 1);
}

// --- A motion on a faulty wheel -----------------------------------------------------------

class MotionFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { start_daemon({true, false, false}); }
};

TEST_P(MotionFaultTest, EndsTheMotionWithTheWheelStopped) {
    const FaultCase& row = GetParam();
    LogCapture capture;
    auto& controller = Clmc::getInstance();
    (board().*row.fault)(row.port, true);

    const auto started = platform::clock().now();
    const auto response = unix_motion(drive_distance(1.0, 0.2));
    const double answer_s = seconds_since(started);
    std::cout << row.name << ": drive_distance answered after " << answer_s << " s of simulated time" << std::endl;
    RecordProperty("answer_s", std::to_string(answer_s));

    EXPECT_FALSE(response.status().successful());
    EXPECT_EQ(response.status().error_message(),
              "Motion stopped: wheel " + std::to_string(row.port) + " does not follow its target");
    EXPECT_GE(answer_s, 1.0);
    EXPECT_LT(answer_s, 2.0);
    EXPECT_EQ(capture.count(NOT_FOLLOWING), 1);
    EXPECT_EQ(capture.count(guard_line(row.port, row.reason)), 1);
    // The faulty wheel at power 0, the other one brought to rest by the motion's stop.
    for (uint8_t port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        EXPECT_TRUE(wheel_comes_to_rest(port)) << "port " << int(port);
        EXPECT_EQ(board().motor_state(port).duty, 0) << "port " << int(port);
        EXPECT_EQ(controller.control_mode(port), Clmc::POWER) << "port " << int(port);
    }

    // Mended, the wheels take a new motion, which commands them again, and a client's speeds.
    (board().*row.fault)(row.port, false);
    const auto again = unix_motion(drive_distance(0.1, 0.2));
    EXPECT_TRUE(again.status().successful()) << again.status().error_message();
    ASSERT_TRUE(set_speeds({{RIGHT_WHEEL, -8.0}, {LEFT_WHEEL, 8.0}}).status().successful());
    EXPECT_TRUE(wait_for_held_speeds({{RIGHT_WHEEL, -8.0}, {LEFT_WHEEL, 8.0}}, 0.05));
    EXPECT_EQ(capture.count(NOT_FOLLOWING), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MotionFaultTest,
    ::testing::Values(FaultCase{"EncoderReversedLeft", &sim::SimBoard::reverse_encoder, LEFT_WHEEL, 0.0, WRONG_SIGN},
                      FaultCase{"EncoderDeadRight", &sim::SimBoard::kill_encoder, RIGHT_WHEEL, 0.0, COUNT_STILL},
                      FaultCase{"MotorReversedRight", &sim::SimBoard::reverse_motor, RIGHT_WHEEL, 0.0, WRONG_SIGN}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// --- Sound robots -------------------------------------------------------------------------

class SoundRobotTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // Each case runs in a process of its own, whose board is made by the first look at it.
        const std::string robot = GetParam();
        if (!robot.empty()) {
            ::setenv("KORVANE_SIM_ROBOT", (std::string(KORVANE_SIM_ROBOTS_DIR) + "/" + robot).c_str(), 1);
        }
        start_daemon({true, false, false});
    }
};

TEST_P(SoundRobotTest, IsNeverStoppedByTheGuard) {
    LogCapture capture;
    auto& controller = Clmc::getInstance();

    // The tuning routines: steps to 30 and 40 rad/s, the tuned steps and slow rise, and the
    // tick calibration in open loop.
    controller.generate_step_response_data();
    controller.generate_tuned_step_response_data();
    controller.calibrate_wheel_ticks(2, 2770.0);

    // A square.
    for (int side = 0; side < 4; ++side) {
        const auto driven = unix_motion(drive_distance(0.3, 0.2));
        EXPECT_TRUE(driven.status().successful()) << driven.status().error_message();
        const auto turned = unix_motion(turn_degrees(90.0, 1.0));
        EXPECT_TRUE(turned.status().successful()) << turned.status().error_message();
    }

    // Full duty towards a target no motor here reaches, by far more than four times: the wheels
    // follow as fast as they can and are left so.
    ASSERT_TRUE(set_speeds({{RIGHT_WHEEL, -400.0}, {LEFT_WHEEL, 400.0}, {1, 400.0}}).status().successful());
    platform::clock().sleep_for(3000ms);
    EXPECT_EQ(board().motor_state(LEFT_WHEEL).duty, FULL_DUTY);
    EXPECT_EQ(controller.control_mode(LEFT_WHEEL), Clmc::SPEED);
    // From full speed one way to the other: the setpoint ramps through the reversal.
    ASSERT_TRUE(set_speeds({{RIGHT_WHEEL, 15.0}, {LEFT_WHEEL, -15.0}, {1, -15.0}}).status().successful());
    platform::clock().sleep_for(6000ms);
    ASSERT_TRUE(set_powers({{RIGHT_WHEEL, 0.0}, {LEFT_WHEEL, 0.0}, {1, 0.0}}).status().successful());

    EXPECT_EQ(capture.count(NOT_FOLLOWING), 0);
}

INSTANTIATE_TEST_SUITE_P(Robots, SoundRobotTest,
                         ::testing::Values("", "fast_30ms_motor.yaml", "fast_70_motor.yaml", "heavy_body.yaml"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = *info.param == '\0' ? "default" : info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
