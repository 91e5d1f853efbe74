#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientRequests.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "platform/clock.h"

using namespace korvane_test;

// The daemon in this process on the simulated robot, driven through its local socket as a
// client would; the simulated board's true motor state is the referee.
namespace {

// The tests only wait for the wheels to move, so they run on simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using korvane_test::wait_until;

constexpr uint8_t FORWARD = 1;
constexpr uint8_t BACKWARD = 2;
constexpr uint16_t FULL_DUTY = 65535;

class SpeedControlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_daemon({true, false, false});
        // Held speeds for many seconds would drive the robot into a wall of the 4 m arena,
        // where the tyres slip and the loop needs other duties; here the floor goes on.
        sim::World floor;
        floor.width_m = 200.0;
        floor.depth_m = 200.0;
        board().set_world(floor);
    }
    static sim::SimBoard& board() { return sim::SimBoard::instance(); }

    void TearDown() override {
        set_powers({{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}});
        for (int port = 0; port < 4; ++port) {
            board().stall_wheel(port, false);
        }
    }
};

// The request only stores the targets: its answer comes before the loop has written either
// wheel. The loop may by chance run between the store and the answer's arrival, so a few
// tries are allowed; a daemon that wrote the motors while answering would fail every one.
TEST_F(SpeedControlTest, SetSpeedIsAnsweredBeforeTheWheelsChangeThenHeld) {
    bool answered_first = false;
    for (int attempt = 0; attempt < 5 && !answered_first; ++attempt) {
        set_powers({{0, 0.0}, {3, 0.0}});
        ASSERT_TRUE(wait_until(
            [&] {
                return std::fabs(board().motor_state(0).wheel_speed_rad_s) < 1e-6 &&
                       std::fabs(board().motor_state(3).wheel_speed_rad_s) < 1e-6;
            },
            std::chrono::seconds(5)));
        board().clear_frames();
        const auto response = set_speeds({{0, 10.0}, {3, -10.0}});
        const auto answered = platform::clock().now();
        ASSERT_TRUE(response.status().successful()) << response.status().error_message();

        const auto frames = board().frames();
        const auto first_wheel_write = std::find_if(frames.begin(), frames.end(), [](const sim::SpiFrame& frame) {
            return frame.is_write() &&
                   (frame.reg() == 30 || frame.reg() == 36 || frame.reg() == 26 || frame.reg() == 29);
        });
        answered_first = first_wheel_write == frames.end() || first_wheel_write->time > answered;
    }
    EXPECT_TRUE(answered_first) << "the wheels were written before the answer arrived";

    EXPECT_TRUE(wait_for_held_speeds({{0, 10.0}, {3, -10.0}}, 0.05));
    // The board's own view agrees with the reports.
    EXPECT_TRUE(near_target(board().motor_state(0).wheel_speed_rad_s, 10.0, 0.05));
    EXPECT_TRUE(near_target(board().motor_state(3).wheel_speed_rad_s, -10.0, 0.05));
    EXPECT_EQ(board().motor_state(0).mode, FORWARD);
    EXPECT_EQ(board().motor_state(3).mode, BACKWARD);
}

TEST_F(SpeedControlTest, NewTargetIsFollowedWithoutLeavingSpeedControl) {
    ASSERT_TRUE(set_speeds({{2, 6.0}}).status().successful());
    ASSERT_TRUE(wait_for_held_speeds({{2, 6.0}}, 0.05));
    ASSERT_TRUE(set_speeds({{2, -4.0}}).status().successful());
    EXPECT_TRUE(wait_for_held_speeds({{2, -4.0}}, 0.05));
}

struct StallCase {
    const char* name;
    uint32_t port;
    double target;
    uint8_t mode;  // the direction full power is applied in
};

void PrintTo(const StallCase& row, std::ostream* out) {
    *out << row.name;
}

class StalledWheelTest : public SpeedControlTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledWheelTest, SaturatesAtFullPowerAndRecoversWhenReleased) {
    const auto param = GetParam();
    ASSERT_TRUE(set_speeds({{param.port, param.target}}).status().successful());
    ASSERT_TRUE(wait_for_held_speeds({{param.port, param.target}}, 0.05));

    board().stall_wheel(param.port, true);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto state = board().motor_state(param.port);
            return state.duty == FULL_DUTY && state.mode == param.mode;
        },
        std::chrono::seconds(5)))
        << "duty " << board().motor_state(param.port).duty;
    // It stays there (bounded at 100 %, never wrapped) while the wheel is held.
    for (int i = 0; i < 20; ++i) {
        platform::clock().sleep_for(std::chrono::milliseconds(10));
        const auto state = board().motor_state(param.port);
        EXPECT_EQ(state.duty, FULL_DUTY);
        EXPECT_EQ(state.mode, param.mode);
    }
    EXPECT_TRUE(wait_until([&] { return std::fabs(velocities().at(param.port)) < 0.2; }, std::chrono::seconds(5)));

    board().stall_wheel(param.port, false);
    EXPECT_TRUE(wait_for_held_speeds({{param.port, param.target}}, 0.05));
    EXPECT_LT(board().motor_state(param.port).duty, FULL_DUTY);
}

INSTANTIATE_TEST_SUITE_P(Wheels, StalledWheelTest,
                         ::testing::Values(StallCase{"LeftForward", 3, 10.0, FORWARD},
                                           StallCase{"RightBackward", 0, -10.0, BACKWARD}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// What a drive wheel was left with before it came to rest must not turn it backwards when it
// is next told forwards: a velocity reading from before a stop, or a PID wound up against the
// new direction.
struct RestartCase {
    const char* name;
    double before_rad_s;  // left wheel's target before the stop, forward positive
    bool stalled;         // the wheels are held while driven at it
};

void PrintTo(const RestartCase& row, std::ostream* out) {
    *out << row.name;
}

class RestartFromRestTest : public SpeedControlTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartFromRestTest, ForwardCommandNeverDrivesBackwards) {
    const auto param = GetParam();
    constexpr uint32_t LEFT = 3;
    constexpr uint32_t RIGHT = 0;  // forward is a negative speed on its port
    constexpr double FORWARD_RAD_S = 5.0;
    board().stall_wheel(LEFT, param.stalled);
    board().stall_wheel(RIGHT, param.stalled);
    ASSERT_TRUE(set_speeds({{LEFT, param.before_rad_s}, {RIGHT, -param.before_rad_s}}).status().successful());
    platform::clock().sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(set_powers({{LEFT, 0.0}, {RIGHT, 0.0}}).status().successful());
    board().stall_wheel(LEFT, false);
    board().stall_wheel(RIGHT, false);
    ASSERT_TRUE(wait_until(
        [&] {
            return board().motor_state(LEFT).wheel_speed_rad_s == 0.0 &&
                   board().motor_state(RIGHT).wheel_speed_rad_s == 0.0;
        },
        std::chrono::seconds(5)));
    platform::clock().sleep_for(std::chrono::milliseconds(300));

    board().clear_frames();
    const int32_t left_at_command = board().motor_state(LEFT).count;
    const int32_t right_at_command = board().motor_state(RIGHT).count;
    ASSERT_TRUE(set_speeds({{LEFT, FORWARD_RAD_S}, {RIGHT, -FORWARD_RAD_S}}).status().successful());
    int32_t left_lowest = left_at_command;
    int32_t right_highest = right_at_command;
    for (int ms = 0; ms < 500; ++ms) {
        platform::clock().sleep_for(std::chrono::milliseconds(1));
        left_lowest = std::min(left_lowest, board().motor_state(LEFT).count);
        right_highest = std::max(right_highest, board().motor_state(RIGHT).count);
    }
    EXPECT_EQ(left_lowest, left_at_command) << "the left wheel backed " << left_at_command - left_lowest << " ticks";
    EXPECT_EQ(right_highest, right_at_command)
        << "the right wheel backed " << right_highest - right_at_command << " ticks";
    EXPECT_GT(board().motor_state(LEFT).count, left_at_command + 100) << "the left wheel did not drive forwards";
    EXPECT_LT(board().motor_state(RIGHT).count, right_at_command - 100) << "the right wheel did not drive forwards";

    // The record: every mode written to the drive wheels since the command is forward or coast.
    int reversed = 0;
    int written = 0;
    for (const auto& frame : board().frames()) {
        if (frame.is_write() && (frame.reg() == 26 + LEFT || frame.reg() == 26 + RIGHT)) {
            const uint8_t backwards = frame.reg() == 26 + LEFT ? BACKWARD : FORWARD;
            ++written;
            reversed += frame.received[3] == backwards ? 1 : 0;
        }
    }
    EXPECT_GT(written, 0);
    EXPECT_EQ(reversed, 0) << "of " << written << " mode writes drove a wheel backwards";
}

INSTANTIATE_TEST_SUITE_P(Before, RestartFromRestTest,
                         ::testing::Values(
                             // The speed the wheels had at the stop is the last one read.
                             RestartCase{"StopFromForwardSpeed", 10.0, false},
                             // Held while told backwards: the integral is at the limit backwards.
                             RestartCase{"StopFromStalledReverse", -10.0, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

// The whole process stands still for 20 s (stopped, or starved of the processor) while the
// wheels are held at speed, and the board keeps the duty it had. On resuming, the loop's next
// step spans the whole pause: it must go on from the duty it had, not integrate the error of
// one instant over 20 s.
TEST_F(SpeedControlTest, AFrozenLoopResumesWithTheDutyItHad) {
    constexpr uint32_t LEFT = 3;
    constexpr uint32_t RIGHT = 0;
    ASSERT_TRUE(set_speeds({{LEFT, 8.0}, {RIGHT, -8.0}}).status().successful());
    // Past the ramp, with some error left for the integral to take out.
    platform::clock().sleep_for(std::chrono::seconds(2));
    const double left_before = board().motor_state(LEFT).duty * 100.0 / FULL_DUTY;
    const double right_before = board().motor_state(RIGHT).duty * 100.0 / FULL_DUTY;
    ASSERT_GT(left_before, 10.0);
    ASSERT_GT(right_before, 10.0);

    use_virtual_clock().advance(std::chrono::seconds(20));
    double left_farthest = 0.0;
    double right_farthest = 0.0;
    for (int ms = 0; ms < 500; ++ms) {
        platform::clock().sleep_for(std::chrono::milliseconds(1));
        const double left = board().motor_state(LEFT).duty * 100.0 / FULL_DUTY;
        const double right = board().motor_state(RIGHT).duty * 100.0 / FULL_DUTY;
        left_farthest = std::max(left_farthest, std::fabs(left - left_before));
        right_farthest = std::max(right_farthest, std::fabs(right - right_before));
        ASSERT_EQ(board().motor_state(LEFT).mode, FORWARD);
        ASSERT_EQ(board().motor_state(RIGHT).mode, BACKWARD);
    }
    // What the loop writes from one step to the next at a held speed, some percent.
    EXPECT_LT(left_farthest, 5.0) << "from " << left_before << " %";
    EXPECT_LT(right_farthest, 5.0) << "from " << right_before << " %";
}

TEST_F(SpeedControlTest, OpenLoopPowerTurnsTheWheelAndTheEncoderCounts) {
    const auto start = positions();
    ASSERT_TRUE(set_powers({{1, 50.0}}).status().successful());
    ASSERT_TRUE(wait_until([] { return velocities().at(1) > 2.0; }, std::chrono::seconds(5)));
    const auto forward = positions();
    platform::clock().sleep_for(std::chrono::milliseconds(300));
    const auto later = positions();
    EXPECT_GT(forward.at(1), start.at(1));
    // Some 0.3 s at several rad/s: hundreds of ticks, in the direction of travel.
    EXPECT_GT(later.at(1) - forward.at(1), 200);
    EXPECT_EQ(later.at(2), start.at(2)) << "an idle port counted";

    ASSERT_TRUE(set_powers({{1, -50.0}}).status().successful());
    ASSERT_TRUE(wait_until([] { return velocities().at(1) < -2.0; }, std::chrono::seconds(5)));
    const auto reversing = positions();
    platform::clock().sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(positions().at(1), reversing.at(1) - 200);

    // Power 0 coasts the wheel to rest, and the count stops with it.
    ASSERT_TRUE(set_powers({{1, 0.0}}).status().successful());
    ASSERT_TRUE(wait_until([] { return std::fabs(velocities().at(1)) < 0.05; }, std::chrono::seconds(5)));
    platform::clock().sleep_for(std::chrono::milliseconds(50));
    const auto resting = positions();
    platform::clock().sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(positions().at(1), resting.at(1));
    EXPECT_EQ(board().motor_state(1).mode, 0);
}

TEST_F(SpeedControlTest, IRReadingsRiseAsTheRobotApproachesAWall) {
    // Facing the wall at x = 2 m of the 4 m arena from 0.5 m away; sensor 3 looks straight ahead.
    board().set_world(sim::World{});
    board().set_pose({1.5, 0.0, 0.0});
    ASSERT_TRUE(
        unix_call<Korvane::GenericResponse>(make_request<Korvane::IRSensorsEnableRequest>()).status().successful());
    platform::clock().sleep_for(std::chrono::milliseconds(10));
    const auto far = ir_readings();
    ASSERT_EQ(far.size(), 5u);

    // Forward at 5 rad/s on both wheels (the right wheel's forward is negative on its port).
    ASSERT_TRUE(set_speeds({{3, 5.0}, {0, -5.0}}).status().successful());
    ASSERT_TRUE(wait_until([&] { return board().true_pose().x_m > 1.7; }, std::chrono::seconds(10)));
    set_powers({{0, 0.0}, {3, 0.0}});
    platform::clock().sleep_for(std::chrono::milliseconds(10));
    const auto near = ir_readings();
    EXPECT_GT(near.at(2), far.at(2) * 2) << "ahead: " << far.at(2) << " then " << near.at(2);

    // With the emitters off only room light is left, far below a wall this close.
    ASSERT_TRUE(
        unix_call<Korvane::GenericResponse>(make_request<Korvane::IRSensorsDisableRequest>()).status().successful());
    platform::clock().sleep_for(std::chrono::milliseconds(10));
    const auto dark = ir_readings();
    EXPECT_LT(dark.at(2), near.at(2) / 4);
}

}  // namespace
