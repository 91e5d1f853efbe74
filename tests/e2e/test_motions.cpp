// Motions through the daemon's sockets on the simulated robot, judged by the robot's true
// pose from the board's physics rather than by the daemon's own odometry.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "Motors.h"
#include "OdometryController.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedCall.h"
#include "SimulatedTime.h"
#include "platform/clock.h"
#include "spi.h"

using namespace korvane_test;

namespace {

const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using Clock = platform::Clock;
using Clmc = ClosedLoopMotorController;

using robotGeometry::PI;
constexpr double DEG = PI / 180.0;
constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;

double wrap(double angle) {
    return std::atan2(std::sin(angle), std::cos(angle));
}

/// Where the robot went, in the frame it had at `from`: metres ahead, metres to the left,
/// and the change of heading.
struct Displacement {
    double ahead;
    double left;
    double turned;
};

Displacement displacement(const sim::Pose& from, const sim::Pose& to) {
    const double dx = to.x_m - from.x_m;
    const double dy = to.y_m - from.y_m;
    const double c = std::cos(from.heading_rad);
    const double s = std::sin(from.heading_rad);
    return {c * dx + s * dy, -s * dx + c * dy, wrap(to.heading_rad - from.heading_rad)};
}

sim::Pose true_pose() {
    return sim::SimBoard::instance().true_pose();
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

Korvane::DriveRequest drive(double linear_m_s, double angular_rad_s) {
    auto request = make_request<Korvane::DriveRequest>();
    request.set_linear_velocity_m_s(linear_m_s);
    request.set_angular_velocity_rad_s(angular_rad_s);
    return request;
}

Korvane::OdometryReadResponse read_odometry() {
    return tcp_call<Korvane::OdometryReadResponse>(make_request<Korvane::OdometryReadRequest>());
}

void expect_success(const Korvane::GenericResponse& response) {
    EXPECT_EQ(response.header().message_type(), "Korvane.GenericResponse");
    EXPECT_TRUE(response.status().successful()) << response.status().error_message();
}

void expect_refused(const Korvane::GenericResponse& response, const std::string& message) {
    EXPECT_EQ(response.header().message_type(), "Korvane.GenericResponse");
    EXPECT_FALSE(response.status().successful());
    EXPECT_EQ(response.status().error_message(), message);
}

/// The motion ended `target_m` ahead within 2 cm, and did not wander off sideways or turn.
void expect_arrived_ahead(const Displacement& moved, double target_m) {
    EXPECT_NEAR(moved.ahead, target_m, 0.02);
    // The motion steers the heading back but never corrects a sideways offset.
    EXPECT_LT(std::fabs(moved.left), 0.05) << "left " << moved.left << " m";
    EXPECT_LT(std::fabs(moved.turned), 2.0 * DEG) << "turned " << moved.turned / DEG << " deg";
}

/// After every motion: both drive wheels under power control at power 0, coasting on the board.
void expect_drive_wheels_released() {
    auto& motors = Clmc::getInstance();
    for (uint8_t port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        EXPECT_EQ(motors.control_mode(port), Clmc::POWER) << "port " << int(port);
        const sim::MotorState state = sim::SimBoard::instance().motor_state(port);
        EXPECT_EQ(state.duty, 0) << "port " << int(port);
        EXPECT_EQ(state.mode, Motors::COAST) << "port " << int(port);
    }
}

void expect_odometry_zero() {
    const auto odometry = read_odometry();
    EXPECT_TRUE(odometry.status().successful());
    EXPECT_EQ(odometry.x_position(), 0.0);
    EXPECT_EQ(odometry.y_position(), 0.0);
    EXPECT_EQ(odometry.orientation(), 0.0);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(platform::clock().now() - start).count();
}

// --- Distances ----------------------------------------------------------------------------

struct DriveCase {
    const char* name;
    double distance_m;
    double velocity_m_s;
    double expected_ahead_m;
};

std::ostream& operator<<(std::ostream& out, const DriveCase& row) {
    return out << row.name;
}

class DriveDistanceTest : public ::testing::TestWithParam<DriveCase> {
protected:
    void SetUp() override { start_daemon({true, true, false}); }
};

TEST_P(DriveDistanceTest, EndsAtTheTargetFacingTheStartHeading) {
    const DriveCase& row = GetParam();
    const sim::Pose start = true_pose();

    expect_success(unix_motion(drive_distance(row.distance_m, row.velocity_m_s)));

    expect_arrived_ahead(displacement(start, true_pose()), row.expected_ahead_m);
    expect_drive_wheels_released();
    expect_odometry_zero();
}

INSTANTIATE_TEST_SUITE_P(Motions, DriveDistanceTest,
                         ::testing::Values(DriveCase{"HalfMetreAhead", 0.5, 0.2, 0.5},
                                           // A negative speed or a negative distance both mean backwards.
                                           DriveCase{"HalfMetreBackNegativeSpeed", 0.5, -0.2, -0.5},
                                           DriveCase{"HalfMetreBackNegativeDistance", -0.5, 0.2, -0.5},
                                           // Within the 1 cm stop tolerance: nothing but the stop sequence.
                                           DriveCase{"TinyDistance", 0.008, 0.2, 0.0}),
                         [](const ::testing::TestParamInfo<DriveCase>& info) { return std::string(info.param.name); });

TEST(DriveDistanceCreepTest, RunsAtTheMinimumSpeedThroughout) {
    start_daemon({true, true, false});
    const sim::Pose start = true_pose();
    auto& motors = Clmc::getInstance();

    const auto started = platform::clock().now();
    SimulatedCall motion(FramedClient::unix_socket(), drive_distance(1.0, 0.01));

    // The mean of the two wheel targets is the commanded linear speed (the heading term
    // cancels in it): it must be the 0.075 m/s floor, 0.075 / 0.0355 rad/s, whenever it drives.
    int driving_samples = 0;
    int off_floor_samples = 0;
    double off_floor_example = 0.0;
    while (!motion.answered_after(std::chrono::milliseconds(20))) {
        // Both targets in one read: the motion sets them together, so any pair seen is one pass's.
        const Clmc::DriveWheelSpeeds targets = motors.drive_wheel_speed_targets();
        const double left = targets.left_rad_s;
        const double right = -targets.right_rad_s;
        if (motors.control_mode(LEFT_WHEEL) != Clmc::SPEED || (left == 0.0 && right == 0.0)) {
            continue;  // before the first command, or the stop sequence
        }
        ++driving_samples;
        const double linear_m_s = (left + right) / 2.0 * 0.0355;
        if (std::fabs(linear_m_s - 0.075) > 1e-9) {
            ++off_floor_samples;
            off_floor_example = linear_m_s;
        }
    }
    const double elapsed_s = seconds_since(started);
    expect_success(motion.finish());

    EXPECT_GT(driving_samples, 100);
    EXPECT_EQ(off_floor_samples, 0) << "e.g. " << off_floor_example << " m/s";
    // 0.99 m at no more than 0.075 m/s takes 13.2 s; at the asked-for 0.01 m/s it would be
    // 99 s, at a run-away speed far less.
    EXPECT_GT(elapsed_s, 12.0);
    EXPECT_LT(elapsed_s, 40.0);
    expect_arrived_ahead(displacement(start, true_pose()), 1.0);
    expect_drive_wheels_released();
}

// --- Turns --------------------------------------------------------------------------------

struct TurnCase {
    const char* name;
    double angle_degrees;
    double velocity_rad_s;
    double expected_turn_deg;
};

std::ostream& operator<<(std::ostream& out, const TurnCase& row) {
    return out << row.name;
}

class TurnDegreesTest : public ::testing::TestWithParam<TurnCase> {
protected:
    void SetUp() override { start_daemon({true, true, false}); }
};

TEST_P(TurnDegreesTest, TurnsOnTheSpotByTheWrappedAngle) {
    const TurnCase& row = GetParam();
    const sim::Pose start = true_pose();

    expect_success(unix_motion(turn_degrees(row.angle_degrees, row.velocity_rad_s)));

    const Displacement moved = displacement(start, true_pose());
    // The loop ends within half a degree by odometry, but during the stop sequence's 50 ms the
    // wheels still follow a setpoint ramping down from the pi/2 rad/s floor, which carries the
    // robot some 3 degrees further.
    EXPECT_LT(std::fabs(wrap(moved.turned - row.expected_turn_deg * DEG)), 5.0 * DEG)
        << "turned " << moved.turned / DEG << " deg";
    EXPECT_LT(std::hypot(moved.ahead, moved.left), 0.04) << "the centre moved";
    expect_drive_wheels_released();
    expect_odometry_zero();
}

INSTANTIATE_TEST_SUITE_P(Motions, TurnDegreesTest,
                         ::testing::Values(TurnCase{"QuarterLeft", 90.0, 3.0, 90.0},
                                           // 270 wraps to -90: a quarter turn to the right.
                                           TurnCase{"ThreeQuartersIsQuarterRight", 270.0, 3.0, -90.0},
                                           TurnCase{"QuarterRightNegativeSpeed", 90.0, -3.0, -90.0},
                                           TurnCase{"HalfTurn", 180.0, 3.0, 180.0},
                                           // A whole circle wraps to nothing.
                                           TurnCase{"FullCircleDoesNotTurn", 360.0, 3.0, 0.0}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

// --- Requests around the motions ----------------------------------------------------------

// Samples the drive wheels' modes and targets until `until`; returns how many samples were not
// the speed control at the targets of a DriveRequest with 0.1 m/s straight ahead.
int samples_off_forward_targets(Clock::time_point until) {
    auto& motors = Clmc::getInstance();
    int off = 0;
    while (platform::clock().now() < until) {
        if (motors.control_mode(RIGHT_WHEEL) != Clmc::SPEED || motors.control_mode(LEFT_WHEEL) != Clmc::SPEED ||
            std::fabs(motors.speed_target(RIGHT_WHEEL) + 2.8169014) > 1e-6 ||
            std::fabs(motors.speed_target(LEFT_WHEEL) - 2.8169014) > 1e-6) {
            ++off;
        }
        platform::clock().sleep_for(std::chrono::milliseconds(20));
    }
    return off;
}

TEST(DriveRequestTest, KeepsItsWheelSpeedsUntilChanged) {
    start_daemon({true, true, false});
    const sim::Pose start = true_pose();
    auto& motors = Clmc::getInstance();
    auto& board = sim::SimBoard::instance();

    expect_success(tcp_call<Korvane::GenericResponse>(drive(0.1, 0.0)));
    // For two seconds nothing changes the targets, and the wheels turn the commanded way.
    const auto started = platform::clock().now();
    int off_target = samples_off_forward_targets(started + std::chrono::seconds(1));
    const sim::Pose after_one = true_pose();
    const auto time_one = platform::clock().now();
    off_target += samples_off_forward_targets(started + std::chrono::seconds(2));
    const sim::Pose after_two = true_pose();
    const double second_s = seconds_since(time_one);
    EXPECT_EQ(off_target, 0);
    // The speed loop brings the wheels up to the target from below (its integral is slow on
    // this motor, so they are not all the way there after two seconds).
    EXPECT_LT(board.motor_state(RIGHT_WHEEL).wheel_speed_rad_s, -1.5);
    EXPECT_GT(board.motor_state(RIGHT_WHEEL).wheel_speed_rad_s, -2.8169014 - 0.3);
    EXPECT_GT(board.motor_state(LEFT_WHEEL).wheel_speed_rad_s, 1.5);
    EXPECT_LT(board.motor_state(LEFT_WHEEL).wheel_speed_rad_s, 2.8169014 + 0.3);

    // Still going straight ahead in the second second, at up to 0.1 m/s.
    const double speed_m_s = displacement(after_one, after_two).ahead / second_s;
    EXPECT_GT(speed_m_s, 0.05);
    EXPECT_LT(speed_m_s, 0.11);
    EXPECT_LT(std::fabs(displacement(start, after_two).turned), 2.0 * DEG);
    // Odometry is for the go-to motions only.
    EXPECT_FALSE(OdometryController::getInstance().is_enabled());

    // A new DriveRequest changes them.
    expect_success(tcp_call<Korvane::GenericResponse>(drive(0.0, 1.0)));
    EXPECT_NEAR(motors.speed_target(RIGHT_WHEEL), -1.9718310, 1e-6);
    EXPECT_NEAR(motors.speed_target(LEFT_WHEEL), -1.9718310, 1e-6);
}

TEST(DriveRequestTest, DriveDistanceAfterwardsCountsOnlyItsOwnTravel) {
    start_daemon({true, true, false});
    const sim::Pose origin = true_pose();
    // Travel with odometry off, which a motion must not count as its own.
    expect_success(tcp_call<Korvane::GenericResponse>(drive(0.15, 0.0)));
    platform::clock().sleep_for(std::chrono::milliseconds(1500));
    const sim::Pose before = true_pose();
    ASSERT_GT(displacement(origin, before).ahead, 0.1) << "the DriveRequest did not move the robot";

    expect_success(unix_motion(drive_distance(0.3, 0.2)));
    expect_arrived_ahead(displacement(before, true_pose()), 0.3);
    expect_drive_wheels_released();
}

// Time of each group of writes to port 1, which only the watchdog's stop of all motors touches;
// a group is one stop (its frames lie within a few milliseconds).
std::vector<Clock::time_point> watchdog_stops() {
    std::vector<Clock::time_point> stops;
    for (const sim::SpiFrame& frame : sim::SimBoard::instance().frames()) {
        if (!frame.is_write() || frame.reg() != board::PWM_2_CTRL) {
            continue;
        }
        if (stops.empty() || frame.time - stops.back() > std::chrono::milliseconds(100)) {
            stops.push_back(frame.time);
        }
    }
    return stops;
}

TEST(WatchdogDuringMotionTest, StopsOnceAndTheMotionStillReachesItsTarget) {
    start_daemon({true, true, true});
    const sim::Pose start = true_pose();
    const auto motion_start = platform::clock().now();

    // On the local socket the connection is blocked by the motion, so no health update comes.
    expect_success(unix_motion(drive_distance(1.0, 0.2)));
    const auto motion_end = platform::clock().now();

    const auto stops = watchdog_stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_GT(stops[0], motion_start);
    EXPECT_LT(stops[0], motion_end);
    expect_arrived_ahead(displacement(start, true_pose()), 1.0);
    expect_drive_wheels_released();
}

struct OverlapCase {
    const char* name;
    bool first_on_unix;
    bool second_is_turn;
};

std::ostream& operator<<(std::ostream& out, const OverlapCase& row) {
    return out << row.name;
}

class OverlappingMotionsTest : public ::testing::TestWithParam<OverlapCase> {
protected:
    void SetUp() override { start_daemon({true, true, false}); }
};

TEST_P(OverlappingMotionsTest, SecondIsRefusedAndTheFirstGoesOn) {
    const OverlapCase& row = GetParam();
    const sim::Pose start = true_pose();
    SimulatedCall first(row.first_on_unix ? FramedClient::unix_socket() : FramedClient::tcp(),
                        drive_distance(0.5, 0.2));
    auto& odometry = OdometryController::getInstance();
    const auto deadline = platform::clock().now() + std::chrono::seconds(5);
    while (!odometry.is_enabled() && platform::clock().now() < deadline) {
        platform::clock().sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(odometry.is_enabled()) << "the first motion did not start";

    Korvane::GenericResponse second;
    if (row.second_is_turn) {
        const auto request = turn_degrees(90.0, 3.0);
        second = row.first_on_unix ? tcp_motion(request) : unix_motion(request);
    } else {
        const auto request = drive_distance(0.3, 0.2);
        second = row.first_on_unix ? tcp_motion(request) : unix_motion(request);
    }
    expect_refused(second, "Another motion is in progress");
    EXPECT_FALSE(first.answered_after(std::chrono::milliseconds(0))) << "the refusal waited for the first motion";
    EXPECT_TRUE(odometry.is_enabled()) << "the refusal disturbed the first motion's odometry";

    expect_success(first.finish());
    expect_arrived_ahead(displacement(start, true_pose()), 0.5);
    expect_drive_wheels_released();

    // Once the first has ended, a motion is accepted again.
    expect_success(tcp_motion(turn_degrees(90.0, 3.0)));
}

INSTANTIATE_TEST_SUITE_P(Servers, OverlappingMotionsTest,
                         ::testing::Values(OverlapCase{"DriveOnUnixThenDriveOnTcp", true, false},
                                           OverlapCase{"DriveOnTcpThenTurnOnUnix", false, true}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) {
                             return std::string(info.param.name);
                         });

struct RefusedCase {
    const char* name;
    bool turn;
    double amount;
    bool has_velocity;
    double velocity;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& row) {
    return out << row.name;
}

class RefusedSpeedTest : public ::testing::TestWithParam<RefusedCase> {
protected:
    void SetUp() override { start_daemon({true, true, false}); }
};

TEST_P(RefusedSpeedTest, IsAnsweredAtOnceAndNothingMoves) {
    const RefusedCase& row = GetParam();
    const sim::Pose start = true_pose();

    Korvane::GenericResponse response;
    if (row.turn) {
        auto request = make_request<Korvane::TurnDegreesRequest>();
        request.set_angle_degrees(row.amount);
        if (row.has_velocity) {
            request.set_velocity_rad_s(row.velocity);
        }
        response = unix_call<Korvane::GenericResponse>(request);
    } else {
        auto request = make_request<Korvane::DriveDistanceRequest>();
        request.set_distance_m(row.amount);
        if (row.has_velocity) {
            request.set_velocity_m_s(row.velocity);
        }
        response = unix_call<Korvane::GenericResponse>(request);
    }
    expect_refused(response, row.message);

    platform::clock().sleep_for(std::chrono::milliseconds(200));
    const Displacement moved = displacement(start, true_pose());
    EXPECT_EQ(moved.ahead, 0.0);
    EXPECT_EQ(moved.left, 0.0);
    EXPECT_EQ(moved.turned, 0.0);
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(Clmc::getInstance().control_mode(port), Clmc::NONE) << "port " << int(port);
    }
    EXPECT_FALSE(OdometryController::getInstance().is_enabled());
    expect_odometry_zero();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedSpeedTest,
    ::testing::Values(
        RefusedCase{"DriveZeroSpeed", false, 0.5, true, 0.0, "velocity_m_s must be a non-zero, finite speed"},
        RefusedCase{"DriveBackZeroSpeed", false, -0.5, true, 0.0, "velocity_m_s must be a non-zero, finite speed"},
        RefusedCase{"DriveAbsentSpeed", false, 0.5, false, 0.0, "velocity_m_s must be a non-zero, finite speed"},
        RefusedCase{"DriveNaNSpeed", false, 0.5, true, std::nan(""), "velocity_m_s must be a non-zero, finite speed"},
        RefusedCase{"TurnZeroSpeed", true, 90.0, true, 0.0, "velocity_rad_s must be a non-zero, finite speed"},
        RefusedCase{"TurnAbsentSpeed", true, -135.0, false, 0.0, "velocity_rad_s must be a non-zero, finite speed"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// --- Hostile motions ----------------------------------------------------------------------

using Counts = std::array<int32_t, 2>;  // right wheel (port 0), left wheel (port 3)

Counts drive_wheel_counts() {
    auto& board = sim::SimBoard::instance();
    return {board.motor_state(RIGHT_WHEEL).count, board.motor_state(LEFT_WHEEL).count};
}

/// Waits until neither drive wheel's count changes for 300 ms; false if they still turn after
/// five seconds.
bool drive_wheels_come_to_rest() {
    const auto deadline = platform::clock().now() + std::chrono::seconds(5);
    Counts previous = drive_wheel_counts();
    while (platform::clock().now() < deadline) {
        platform::clock().sleep_for(std::chrono::milliseconds(300));
        const Counts now = drive_wheel_counts();
        if (now == previous) {
            return true;
        }
        previous = now;
    }
    return false;
}

/// Writes to a motor port's duty or mode registers that the board received after `after`.
int motor_writes_after(uint8_t port, Clock::time_point after) {
    int writes = 0;
    for (const sim::SpiFrame& frame : sim::SimBoard::instance().frames()) {
        const bool to_port = frame.reg() == board::MOTOR_1_PWM_H + 2 * port || frame.reg() == board::PWM_1_CTRL + port;
        if (frame.is_write() && to_port && frame.time > after) {
            ++writes;
        }
    }
    return writes;
}

Korvane::MotorsSetPowerRequest power_zero(std::initializer_list<uint8_t> ports) {
    auto request = make_request<Korvane::MotorsSetPowerRequest>();
    for (uint8_t port : ports) {
        auto* element = request.add_requests();
        element->set_port(port);
        element->set_power(0.0);
    }
    return request;
}

Korvane::MotorsSetSpeedRequest speed_zero_on_drive_wheels() {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    for (uint8_t port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        auto* element = request.add_requests();
        element->set_port(port);
        element->set_speed(0.0);
    }
    return request;
}

enum class Request { DRIVE_DISTANCE, TURN_DEGREES, DRIVE };

enum class Interference {
    NONE,
    HELD_WHEELS,          // both drive wheels held fast from the start
    STOP_BOTH_WHEELS,     // a second client: power 0 on ports 0 and 3, once the motion runs
    POWER_ZERO_LEFT,      // a second client: power 0 on port 3 alone, once the motion runs
    SPEED_COMMAND_FLOOD,  // a second client: speed 0 on both wheels every millisecond, from before the start
};

struct HostileCase {
    const char* name;
    Request request;
    double first;   // distance, angle, or linear velocity
    double second;  // speed, or angular velocity
    Interference interference;
    const char* message;
    double answered_after_s;  // from the start, or from the second client's first command
    double answered_within_s;
    bool wheels_may_turn;  // false: neither count may change at all
    Clmc::ControlMode drive_wheel_mode_after;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& row) {
    return out << row.name;
}

SimulatedCall send_on_unix(const HostileCase& row) {
    switch (row.request) {
        case Request::DRIVE_DISTANCE:
            return SimulatedCall(FramedClient::unix_socket(), drive_distance(row.first, row.second));
        case Request::TURN_DEGREES:
            return SimulatedCall(FramedClient::unix_socket(), turn_degrees(row.first, row.second));
        case Request::DRIVE:
            break;
    }
    return SimulatedCall(FramedClient::unix_socket(), drive(row.first, row.second));
}

class HostileMotionTest : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override { start_daemon({true, true, false}); }
    void TearDown() override { stop_flood(); }

    void stop_flood() {
        flooding = false;
        if (flood.joinable()) {
            // The flood may be asleep on the clock.
            sim::VirtualClock::LetTimeRun until_joined(use_virtual_clock());
            flood.join();
        }
    }

    /// Starts the row's interference; returns when its first command was answered (or now).
    Clock::time_point interfere(Interference interference, const Counts& before) {
        auto& board = sim::SimBoard::instance();
        switch (interference) {
            case Interference::NONE:
                break;
            case Interference::HELD_WHEELS:
                board.stall_wheel(RIGHT_WHEEL, true);
                board.stall_wheel(LEFT_WHEEL, true);
                break;
            case Interference::STOP_BOTH_WHEELS:
            case Interference::POWER_ZERO_LEFT: {
                wait_for_motion_to_drive(before);
                const auto request = interference == Interference::STOP_BOTH_WHEELS
                                         ? power_zero({RIGHT_WHEEL, LEFT_WHEEL})
                                         : power_zero({LEFT_WHEEL});
                expect_success(tcp_call<Korvane::GenericResponse>(request));
                break;
            }
            case Interference::SPEED_COMMAND_FLOOD:
                flooding = true;
                flood = platform::clock().start_thread([this] {
                    while (flooding) {
                        tcp_call<Korvane::GenericResponse>(speed_zero_on_drive_wheels());
                        platform::clock().sleep_for(std::chrono::milliseconds(1));
                    }
                });
                break;
        }
        return platform::clock().now();
    }

    static void wait_for_motion_to_drive(const Counts& before) {
        const auto deadline = platform::clock().now() + std::chrono::seconds(5);
        while (drive_wheel_counts() == before && platform::clock().now() < deadline) {
            platform::clock().sleep_for(std::chrono::milliseconds(2));
        }
        platform::clock().sleep_for(std::chrono::milliseconds(300));
    }

    std::atomic<bool> flooding{false};
    std::thread flood;
};

TEST_P(HostileMotionTest, EndsWithItsFailureAndLeavesTheWheelsAsTheyShouldBe) {
    const HostileCase& row = GetParam();
    const Counts before = drive_wheel_counts();

    const bool interferes_first =
        row.interference == Interference::HELD_WHEELS || row.interference == Interference::SPEED_COMMAND_FLOOD;
    Clock::time_point interfered = interferes_first ? interfere(row.interference, before) : Clock::time_point{};
    const auto started = platform::clock().now();
    SimulatedCall motion = send_on_unix(row);
    if (!interferes_first) {
        interfered = interfere(row.interference, before);
    }
    const Korvane::GenericResponse response = motion.finish();
    const double answer_s = seconds_since(std::max(started, interfered));
    stop_flood();

    expect_refused(response, row.message);
    EXPECT_GE(answer_s, row.answered_after_s);
    EXPECT_LT(answer_s, row.answered_within_s);
    EXPECT_TRUE(drive_wheels_come_to_rest()) << "a drive wheel keeps turning";
    if (!row.wheels_may_turn) {
        EXPECT_EQ(drive_wheel_counts(), before);
    }
    for (uint8_t port : {RIGHT_WHEEL, LEFT_WHEEL}) {
        EXPECT_EQ(Clmc::getInstance().control_mode(port), row.drive_wheel_mode_after) << "port " << int(port);
    }
    // The client's power command stays: after it, nothing wrote the ports it named.
    if (row.interference == Interference::STOP_BOTH_WHEELS) {
        EXPECT_EQ(motor_writes_after(RIGHT_WHEEL, interfered), 0);
    }
    if (row.interference == Interference::STOP_BOTH_WHEELS || row.interference == Interference::POWER_ZERO_LEFT) {
        EXPECT_EQ(motor_writes_after(LEFT_WHEEL, interfered), 0);
    }
    EXPECT_FALSE(OdometryController::getInstance().is_enabled());
    expect_odometry_zero();
    // The claim is free again.
    expect_success(unix_motion(turn_degrees(360.0, 1.0)));
}

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr const char* INTERRUPTED = "Motion interrupted by a motor command";
constexpr const char* STALLED = "Motion stalled";
constexpr const char* UNUSABLE_WHEEL_SPEED = "Invalid motor speed specified. Should be a finite number of rad/s";

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileMotionTest,
    ::testing::Values(
        // Targets that are never reached are refused before anything moves.
        HostileCase{"InfiniteDistance", Request::DRIVE_DISTANCE, INF, 0.2, Interference::NONE,
                    "distance_m must be a finite distance", 0.0, 1.0, false, Clmc::NONE},
        HostileCase{"NaNDistance", Request::DRIVE_DISTANCE, std::nan(""), 0.2, Interference::NONE,
                    "distance_m must be a finite distance", 0.0, 1.0, false, Clmc::NONE},
        HostileCase{"InfiniteAngle", Request::TURN_DEGREES, INF, 1.0, Interference::NONE,
                    "angle_degrees must be a finite angle", 0.0, 1.0, false, Clmc::NONE},
        // A speed that overflows in the kinematics ends the motion at its first pass; the stop
        // sequence still runs.
        HostileCase{"OverflowingSpeed", Request::DRIVE_DISTANCE, 0.5, 1e308, Interference::NONE, UNUSABLE_WHEEL_SPEED,
                    0.0, 1.0, false, Clmc::POWER},
        // The right wheel's speed is finite (-7e307 rad/s, full power), the left one's is not:
        // neither is commanded.
        HostileCase{"DriveWithUnusableSecondWheelSpeed", Request::DRIVE, 5e306, -3.5714285714285714e307,
                    Interference::NONE, UNUSABLE_WHEEL_SPEED, 0.0, 1.0, false, Clmc::NONE},
        // Far too slow to turn the wheels: no half degree of progress in 2 s.
        HostileCase{"TurnTooSlowToMove", Request::TURN_DEGREES, 170.0, 1e-3, Interference::NONE, STALLED, 2.0, 4.0,
                    true, Clmc::POWER},
        // Held wheels drive the speed loop to full power; a second of it with still counts
        // stops them, the right wheel first in the loop.
        HostileCase{"DriveWithHeldWheels", Request::DRIVE_DISTANCE, 0.5, 0.2, Interference::HELD_WHEELS,
                    "Motion stopped: wheel 0 does not follow its target", 1.0, 4.0, false, Clmc::POWER},
        // Far enough to drive for hours, so it must be stoppable.
        HostileCase{"FarDistanceStoppedBySecondClient", Request::DRIVE_DISTANCE, 1e9, 0.2,
                    Interference::STOP_BOTH_WHEELS, INTERRUPTED, 0.0, 1.0, true, Clmc::POWER},
        // The motion's stop sequence still brings the right wheel, which no client named, to rest.
        HostileCase{"LeftWheelPowerZeroDuringDrive", Request::DRIVE_DISTANCE, 1.0, 0.2, Interference::POWER_ZERO_LEFT,
                    INTERRUPTED, 0.0, 1.0, true, Clmc::POWER},
        // The first of the commands ends the drive, and the client's speed control stays.
        HostileCase{"ShortDriveUnderACommandFlood", Request::DRIVE_DISTANCE, 0.02, 0.2,
                    Interference::SPEED_COMMAND_FLOOD, INTERRUPTED, 0.0, 1.0, true, Clmc::SPEED}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(FailedMotionTest, LeavesNoStaleHeadingForTheNextMotion) {
    start_daemon({true, true, false});
    const sim::Pose start = true_pose();
    expect_refused(unix_motion(drive_distance(0.5, 1e308)), UNUSABLE_WHEEL_SPEED);

    // Turn the robot some 30 degrees left outside any motion; odometry must not count it.
    expect_success(tcp_call<Korvane::GenericResponse>(drive(0.0, 1.0)));
    platform::clock().sleep_for(std::chrono::milliseconds(700));
    expect_success(tcp_call<Korvane::GenericResponse>(power_zero({RIGHT_WHEEL, LEFT_WHEEL})));
    ASSERT_TRUE(drive_wheels_come_to_rest());
    const sim::Pose before = true_pose();
    ASSERT_GT(displacement(start, before).turned, 10.0 * DEG) << "the DriveRequest did not turn the robot";

    // Straight along the new heading, not back toward the old one.
    expect_success(unix_motion(drive_distance(0.3, 0.2)));
    expect_arrived_ahead(displacement(before, true_pose()), 0.3);
}

TEST(OdometryReadRequestTest, ReportsAMovingPoseDuringAMotionAndZeroAfter) {
    start_daemon({true, true, false});
    expect_odometry_zero();
    const sim::Pose start = true_pose();

    SimulatedCall motion(FramedClient::unix_socket(), drive_distance(0.5, 0.2));
    std::vector<double> xs;
    double worst_mismatch = 0.0;
    while (!motion.answered_after(std::chrono::milliseconds(100))) {
        const auto odometry = read_odometry();
        const Displacement truth = displacement(start, true_pose());
        ASSERT_TRUE(odometry.status().successful());
        if (OdometryController::getInstance().is_enabled()) {
            xs.push_back(odometry.x_position());
            worst_mismatch = std::fmax(worst_mismatch, std::fabs(odometry.x_position() - truth.ahead));
        }
    }
    expect_success(motion.finish());

    ASSERT_GE(xs.size(), 5u);
    for (size_t i = 1; i < xs.size(); ++i) {
        EXPECT_GE(xs[i], xs[i - 1] - 0.005) << "sample " << i;
    }
    EXPECT_GT(xs.back() - xs.front(), 0.2);
    // The estimate follows the robot (the pose read and the true pose are a moment apart).
    EXPECT_LT(worst_mismatch, 0.03);
    expect_odometry_zero();
}

}  // namespace
