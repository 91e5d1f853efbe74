/*
 * Tests the closed-loop motor controller against the simulated board. Cases command ports through
 * the controller or through MessageProcessor, then judge the result by the SPI frames the board
 * recorded, the controller's getters and the setpoints the speed loop logged. The loop runs on a
 * thread of its own, so cases wait on simulated time for iterations or setpoints instead of
 * expecting an immediate effect. Controller and board are singletons, and several cases expect
 * untouched ports to be at NONE, so each case needs a fresh process.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "BoardRegisters.h"
#include "ClosedLoopMotorController.h"
#include "DaemonHarness.h"
#include "Encoders.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "Motors.h"
#include "Printers.h"
#include "SimBoard.h"
#include "SimulatedTime.h"
#include "Waiting.h"
#include "communication/MessageProcessor.h"
#include "platform/clock.h"

using korvane_test::LogCapture;
using korvane_test::make_request;
using Controller = ClosedLoopMotorController;

namespace {

// The loop is watched from this thread, which only waits for it: simulated time.
const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);
using korvane_test::wait_until;

// A velocity read is recognised by this start register together with its length of eight bytes.
constexpr uint8_t VELOCITIES = board::MOTOR_1_VEL_H;

// Matches the register a write starts at, not others it may run on into, and keeps the bus order.
std::vector<sim::SpiFrame> writes_to(const std::vector<sim::SpiFrame>& frames, uint8_t reg) {
    std::vector<sim::SpiFrame> result;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(result),
                 [reg](const sim::SpiFrame& frame) { return frame.is_write() && frame.reg() == reg; });
    return result;
}

// Gives each case a log capture, an empty frame record and helpers that wait for the loop's
// progress.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture must exist before the loop thread does.
        capture = std::make_unique<LogCapture>();
        // setpoints() works from the loop's log lines, so debug output must be on before a case
        // starts the loop.
        spdlog::set_level(spdlog::level::debug);
        board().clear_frames();
    }

    static sim::SimBoard& board() { return sim::SimBoard::instance(); }
    static Controller& controller() { return Controller::getInstance(); }

    /// The effective setpoints (SP of the PID line) the loop used for `port`, oldest first:
    /// each "CLMC: port" line is followed by that port's PID line.
    std::vector<double> setpoints(uint8_t port) const {
        const auto lines = capture->lines();
        const std::string marker = "CLMC: " + std::to_string(port);
        std::vector<double> result;
        // A marker on the very last line is left out, since its PID line may not have been logged
        // yet.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i] != marker) {
                continue;
            }
            const auto at = lines[i + 1].find(", SP");
            if (lines[i + 1].rfind("PID: ", 0) == 0 && at != std::string::npos) {
                // Skips the four characters of ", SP"; stod passes over leading blanks and stops
                // at the first character that is not part of the number.
                result.push_back(std::stod(lines[i + 1].substr(at + 4)));
            }
        }
        return result;
    }

    // Looks at the newest setpoint only, which suits a rising ramp; a port with no logged setpoint
    // yet counts as not there.
    bool wait_for_setpoint(uint8_t port, double at_least) const {
        return wait_until([&] {
            const auto values = setpoints(port);
            return !values.empty() && values.back() >= at_least;
        });
    }

    // Counts from the total at the time of the call, so iterations made earlier in the case do not
    // help. The first one counted may already have been under way.
    bool wait_for_iterations(uint64_t more) const {
        const uint64_t start = controller().speed_loop_iterations();
        return wait_until([&] { return controller().speed_loop_iterations() >= start + more; });
    }

    std::unique_ptr<LogCapture> capture;
};

TEST_F(ControllerTest, RightAfterConstructionTheLoopTouchesNoBus) {
    // The first getInstance() call of the case creates the controller; no port has been commanded
    // yet.
    controller();
    platform::clock().sleep_for(std::chrono::milliseconds(60));  // some fifteen loop periods
    EXPECT_EQ(board().frame_count(), 0u);
    // Passes of an idle loop are not counted: the counter stays at 0 until a port is under speed
    // control.
    EXPECT_EQ(controller().speed_loop_iterations(), 0u);
    for (uint8_t port = 0; port < 4; ++port) {
        EXPECT_EQ(controller().control_mode(port), Controller::NONE);
        EXPECT_EQ(controller().speed_target(port), 0.0);
    }
}

TEST_F(ControllerTest, SetSpeedStoresTheTargetAndTheLoopDrivesThePort) {
    controller().set_speed(2, 5.0);
    EXPECT_EQ(controller().control_mode(2), Controller::SPEED);
    EXPECT_EQ(controller().speed_target(2), 5.0);
    ASSERT_TRUE(wait_for_iterations(5));
    const auto frames = board().frames();
    // Duty registers are 30 + 2 * port and mode registers 26 + port, so port 2 has 34 and 28, and
    // port 0 has 30. Five iterations with doubled writes give at least ten frames for each; the
    // loop may have gone further by now.
    EXPECT_GE(writes_to(frames, 34).size(), 5u * 2);  // duty of port 2, sent twice per write
    EXPECT_GE(writes_to(frames, 28).size(), 5u * 2);  // its mode
    EXPECT_TRUE(writes_to(frames, 30).empty()) << "port 0 is not under speed control";
    // One velocity read serves the iteration.
    const auto reads = std::count_if(frames.begin(), frames.end(), [](const sim::SpiFrame& frame) {
        return frame.is_read() && frame.reg() == VELOCITIES && frame.length() == 8;
    });
    // A read is on the bus twice as well, hence ten frames for five iterations.
    EXPECT_GE(reads, 2 * 5);
}

TEST_F(ControllerTest, SecondSetSpeedOnlyChangesTheTarget) {
    controller().set_speed(0, 5.0);
    // Makes sure that at least one setpoint is logged before the change, which the index
    // before_change - 1 below relies on.
    ASSERT_TRUE(wait_for_setpoint(0, 1.0));
    controller().set_speed(0, 8.0);
    // Counted after the new target is set, so the entry at this index was logged under the new
    // target.
    const size_t before_change = setpoints(0).size();
    EXPECT_EQ(controller().speed_target(0), 8.0);
    // The ramp goes on past the first target without starting again from 0.
    ASSERT_TRUE(wait_for_setpoint(0, 6.0));
    const auto values = setpoints(0);
    ASSERT_GT(values.size(), before_change);
    // A ramp started again from 0 would show as a drop somewhere in the list.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "the effective setpoint fell back";
    EXPECT_GE(values[before_change], values[before_change - 1]);
}

TEST_F(ControllerTest, SpeedAfterPowerStartsAFreshRampFromZero) {
    controller().set_speed(3, 5.0);
    // At 4 pi rad/s^2 the ramp needs about 0.24 s to reach 3.0, well short of the target, so the
    // old ramp is still rising when power control takes over.
    ASSERT_TRUE(wait_for_setpoint(3, 3.0));
    controller().set_power(3, 20.0);
    EXPECT_EQ(controller().control_mode(3), Controller::POWER);
    const double last_before = setpoints(3).back();
    const size_t before = setpoints(3).size();
    // About five loop periods, enough for a loop that still served the port to log another
    // setpoint.
    platform::clock().sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(setpoints(3).size(), before) << "the loop evaluated a port under power control";

    // Read before set_speed, and the end time after the wait, so the elapsed time can only be
    // longer than the ramp has run. The bound below is therefore never too tight: for 6 ms it is
    // 12.566 * 0.006 + 0.0001, about 0.0755 rad/s.
    const auto installed = platform::clock().now();
    controller().set_speed(3, 5.0);
    ASSERT_TRUE(wait_until([&] { return setpoints(3).size() > before; }));
    const double elapsed_s = std::chrono::duration<double>(platform::clock().now() - installed).count();
    const double first_after = setpoints(3)[before];
    // A fresh controller ramps from 0 at 4 pi rad/s^2, whatever the loop's timing.
    EXPECT_LE(first_after, 12.566370614359172 * elapsed_s + 1e-4);
    // The old ramp had passed 3.0, so a setpoint carried over from it would not be smaller.
    EXPECT_LT(first_after, last_before);
}

TEST_F(ControllerTest, SetPowerTakesASpeedPortOutOfTheLoop) {
    controller().set_speed(1, 5.0);
    controller().set_speed(2, 5.0);
    ASSERT_TRUE(wait_for_iterations(3));
    controller().set_power(1, 50.0);
    // Drops the frames of set_power itself, so that any write to port 1 seen below comes from the
    // loop.
    board().clear_frames();
    ASSERT_TRUE(wait_for_iterations(10));  // port 2 keeps the loop running

    const auto frames = board().frames();
    EXPECT_TRUE(writes_to(frames, 32).empty()) << "the loop wrote port 1's duty";
    EXPECT_TRUE(writes_to(frames, 27).empty()) << "the loop wrote port 1's mode";
    EXPECT_FALSE(writes_to(frames, 34).empty());
    const auto state = board().motor_state(1);
    // 50 % of the 16-bit maximum 65535 is 32767.5, cut to 32767.
    EXPECT_EQ(state.duty, 32767);
    EXPECT_EQ(state.mode, Motors::FORWARD);
    EXPECT_EQ(controller().control_mode(1), Controller::POWER);
    EXPECT_EQ(controller().control_mode(2), Controller::SPEED);
}

TEST_F(ControllerTest, StopAllLeavesEveryPortUnderPowerAtZero) {
    controller().set_speed(0, 5.0);
    controller().set_speed(3, -5.0);
    ASSERT_TRUE(wait_for_iterations(5));
    // The order check below must not match writes the loop made before the stop.
    board().clear_frames();
    controller().stop_all();

    // Duty 0 then COAST, port by port in order (loop writes to a port still under speed
    // control may fall between them).
    const std::vector<uint8_t> order{30, 26, 32, 27, 34, 28, 36, 29};
    const auto frames = board().frames();
    // Finds the eight writes as a subsequence: `next` moves on only at a zero write to the
    // register expected next. Loop writes in between are passed over, and so is the second copy of
    // each doubled write, because `next` has already moved past it.
    size_t next = 0;
    for (const auto& frame : frames) {
        // The data starts at byte 3. A mode register has that one byte, while a duty has two, high
        // byte first, and both must be 0: a duty of 5 has a zero high byte but is not a stop.
        const bool zero = frame.received[3] == 0 && (frame.length() == 1 || frame.received[4] == 0);
        if (next < order.size() && frame.is_write() && frame.reg() == order[next] && zero) {
            ++next;
        }
    }
    EXPECT_EQ(next, order.size()) << "stop_all wrote only " << next << " of its eight registers";

    for (uint8_t port = 0; port < 4; ++port) {
        // Stopped ports end at POWER, not at the NONE of a port never commanded.
        EXPECT_EQ(controller().control_mode(port), Controller::POWER) << "port " << int(port);
    }
    board().clear_frames();
    // With no port left under speed control the counter must stand still, as it does before the
    // first set_speed.
    const uint64_t iterations = controller().speed_loop_iterations();
    platform::clock().sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(board().frame_count(), 0u) << "the loop still drives a port";
    EXPECT_EQ(controller().speed_loop_iterations(), iterations);
    for (int port = 0; port < 4; ++port) {
        const auto state = board().motor_state(port);
        EXPECT_EQ(state.duty, 0) << "port " << port;
        EXPECT_EQ(state.mode, Motors::COAST) << "port " << port;
    }
}

// A target of 0 keeps the PID working against the measured speed rather than coasting.
TEST_F(ControllerTest, ZeroTargetBrakesAgainstTheMeasuredSpeed) {
    controller().set_power(2, 80.0);
    // The wheel has to be turning first: at rest a target of 0 leaves no error to work against,
    // and the loop would have no reason to reverse.
    ASSERT_TRUE(wait_until([] { return Encoders::getInstance().get_velocities_rad_s()[2] > 3.0; }))
        << "the simulated wheel did not turn";
    board().clear_frames();
    controller().set_speed(2, 0.0);
    // Port 2's mode register is 28. The wheel was driven forward, so a BACKWARD mode shows the
    // loop opposing it, which a coasting stop would never write.
    ASSERT_TRUE(wait_until([&] {
        const auto modes = writes_to(board().frames(), 28);
        return std::any_of(modes.begin(), modes.end(),
                           [](const sim::SpiFrame& frame) { return frame.received[3] == Motors::BACKWARD; });
    })) << "the loop never drove against the turning wheel";
    EXPECT_EQ(controller().control_mode(2), Controller::SPEED);
    EXPECT_EQ(controller().speed_target(2), 0.0);
}

// Runs the cases below once for each of NaN, plus infinity and minus infinity.
class ControllerNonFiniteTargetTest : public ControllerTest, public ::testing::WithParamInterface<double> {};

// A NaN target would make the PID's integral NaN for good (the wheel coasting until the port
// left speed control); an infinite one would ramp the setpoint without end. Both are refused
// and the port goes on with what it had.
TEST_P(ControllerNonFiniteTargetTest, IsRefusedBeforeAnythingChanges) {
    const double target = GetParam();
    // First on a port never commanded: the refusal must come before the mode changes, or the port
    // would be left at SPEED.
    EXPECT_THROW(controller().set_speed(1, target), std::invalid_argument);
    EXPECT_EQ(controller().control_mode(1), Controller::NONE);
    EXPECT_EQ(controller().speed_target(1), 0.0);

    controller().set_speed(1, 3.0);
    // Then on a port in the middle of its ramp, between 0 and the target of 3.0, where a refusal
    // that reset the controller or replaced the target would show.
    ASSERT_TRUE(wait_for_setpoint(1, 0.5));
    EXPECT_THROW(controller().set_speed(1, target), std::invalid_argument);
    EXPECT_EQ(controller().speed_target(1), 3.0);
    EXPECT_TRUE(wait_for_setpoint(1, 3.0)) << "the ramp did not go on to the earlier target";
    for (double setpoint : setpoints(1)) {
        ASSERT_TRUE(std::isfinite(setpoint));
    }
}

// Sends a good element before the bad one: elements apply in order and are not rolled back, so
// port 2 keeps its new speed while port 0 stays untouched.
TEST_P(ControllerNonFiniteTargetTest, SpeedRequestIsAnsweredWithTheRefusal) {
    auto request = make_request<Korvane::MotorsSetSpeedRequest>();
    auto* first = request.add_requests();
    first->set_port(2);
    first->set_speed(1.5);
    auto* second = request.add_requests();
    second->set_port(0);
    second->set_speed(GetParam());
    // The caller owns the returned message, so it goes straight into a unique_ptr.
    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(request.SerializeAsString()));
    const auto* generic = dynamic_cast<const Korvane::GenericResponse*>(response.get());
    ASSERT_NE(generic, nullptr);
    EXPECT_FALSE(generic->status().successful());
    EXPECT_NE(generic->status().error_message().find("finite"), std::string::npos) << generic->status().error_message();
    EXPECT_EQ(controller().control_mode(2), Controller::SPEED);
    EXPECT_EQ(controller().control_mode(0), Controller::NONE);
}

// Either wheel's bad target refuses the pair: a drive must not go on with one wheel.
TEST_P(ControllerNonFiniteTargetTest, DriveWheelPairIsRefusedWhole) {
    // The bad value is tried once as the left and once as the right wheel, since the right one
    // comes first in the struct. A check that looked at one wheel alone would let one of the two
    // pairs through.
    for (const Controller::DriveWheelSpeeds& speeds :
         {Controller::DriveWheelSpeeds{2.0, GetParam()}, Controller::DriveWheelSpeeds{GetParam(), 2.0}}) {
        EXPECT_THROW(controller().set_drive_wheel_speeds(speeds), std::invalid_argument);
        // The overload that takes a lease must refuse as well, even though this lease is newly
        // taken.
        const auto lease = controller().lease_drive_wheels();
        EXPECT_THROW(controller().set_drive_wheel_speeds(lease, speeds), std::invalid_argument);
    }
    // Port 0 is the right wheel and port 3 the left; the good 2.0 must not have reached either.
    EXPECT_EQ(controller().control_mode(0), Controller::NONE);
    EXPECT_EQ(controller().control_mode(3), Controller::NONE);
    const auto targets = controller().drive_wheel_speed_targets();
    EXPECT_EQ(targets.right_rad_s, 0.0);
    EXPECT_EQ(targets.left_rad_s, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Targets, ControllerNonFiniteTargetTest,
                         ::testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()),
                         [](const ::testing::TestParamInfo<double>& info) {
                             // NaN has to be asked for first: it compares false with 0 and would
                             // otherwise be named MinusInfinity. The names are spelled out because
                             // gtest allows no signs or dots in them.
                             return std::isnan(info.param) ? std::string("NaN")
                                    : info.param > 0       ? std::string("PlusInfinity")
                                                           : std::string("MinusInfinity");
                         });

// One call with a port outside 0 to 3.
struct BadPortCase {
    const char* name;
    // The call fetches the controller when the case runs, not when the table is built, so the log
    // capture made in SetUp exists before the loop thread.
    std::function<void()> call;
};

// Without this, gtest would print the raw bytes of the struct.
void PrintTo(const BadPortCase& row, std::ostream* out) {
    *out << row.name;
}

class ControllerBadPortTest : public ControllerTest, public ::testing::WithParamInterface<BadPortCase> {};

// Port 1 is put under power first, so the case can tell a refusal that leaves existing state alone
// from one that resets it.
TEST_P(ControllerBadPortTest, ThrowsOutOfRangeBeforeAnythingChanges) {
    controller().set_power(1, 10.0);
    // set_power writes to the bus at once; those frames must go before the count of zero means
    // anything.
    board().clear_frames();
    EXPECT_THROW(GetParam().call(), std::out_of_range);
    EXPECT_EQ(board().frame_count(), 0u);
    EXPECT_EQ(controller().control_mode(0), Controller::NONE);
    EXPECT_EQ(controller().control_mode(1), Controller::POWER);
    EXPECT_EQ(controller().speed_target(0), 0.0);
    // The lock was released on the way out.
    controller().set_speed(0, 1.0);
    EXPECT_EQ(controller().control_mode(0), Controller::SPEED);
}

// Port 4 is the first invalid one and catches a check that is off by one; 200 and 255 lie far
// outside. The two getters are covered too, because they index by port just as the setters do.
INSTANTIATE_TEST_SUITE_P(
    Calls, ControllerBadPortTest,
    ::testing::Values(BadPortCase{"SetPower4", [] { Controller::getInstance().set_power(4, 10.0); }},
                      BadPortCase{"SetPower255", [] { Controller::getInstance().set_power(255, 0.0); }},
                      BadPortCase{"SetSpeed4", [] { Controller::getInstance().set_speed(4, 3.0); }},
                      BadPortCase{"SetSpeed200", [] { Controller::getInstance().set_speed(200, 3.0); }},
                      BadPortCase{"ControlMode4", [] { Controller::getInstance().control_mode(4); }},
                      BadPortCase{"SpeedTarget4", [] { Controller::getInstance().speed_target(4); }}),
    [](const ::testing::TestParamInfo<BadPortCase>& info) { return std::string(info.param.name); });

// --- A motion's lease on the drive wheels ---

struct LeaseCase {
    const char* name;
    std::function<void()> command;  // what happens while the motion runs
    // Whether the command takes the right wheel (port 0) from the motion, and below it the left
    // (port 3). Taking either one ends the whole lease.
    bool right_taken;
    bool left_taken;
};

class DriveWheelLeaseTest : public ControllerTest, public ::testing::WithParamInterface<LeaseCase> {};

// Plays a motion from lease to stop with one command in the middle. It then checks that the lease
// is held exactly when neither wheel was taken, that a lost lease can no longer set speeds, and
// that the stop steps touch only wheels the client did not take.
TEST_P(DriveWheelLeaseTest, OnlyAClientsDriveWheelCommandEndsIt) {
    const LeaseCase& row = GetParam();
    const auto lease = controller().lease_drive_wheels();
    ASSERT_TRUE(controller().set_drive_wheel_speeds(lease, {-4.0, 4.0}));
    try {
        row.command();
    } catch (const std::exception&) {
        // A refused command is no command.
    }
    const bool held = !row.right_taken && !row.left_taken;
    // These are read after the command and before the motion's next call, so they show what the
    // command left behind.
    const auto modes_before =
        std::array<Controller::ControlMode, 2>{controller().control_mode(0), controller().control_mode(3)};
    const auto targets_before = controller().drive_wheel_speed_targets();

    EXPECT_EQ(controller().lease_held(lease), held);
    // With the lease lost the call returns false and changes neither wheel, not even the one the
    // client left alone.
    EXPECT_EQ(controller().set_drive_wheel_speeds(lease, {-6.0, 6.0}), held);
    const auto targets = controller().drive_wheel_speed_targets();
    // After SpeedOnRightWheel, for example, the right target stays at the client's 1.0 instead of
    // becoming -6.0.
    EXPECT_EQ(targets.right_rad_s, held ? -6.0 : targets_before.right_rad_s);
    EXPECT_EQ(targets.left_rad_s, held ? 6.0 : targets_before.left_rad_s);

    // The stop steps leave a wheel that a client took as the client left it.
    controller().hold_drive_wheels_at_zero_speed(lease);
    controller().drive_wheels_to_zero_power(lease);
    // Ownership is judged wheel by wheel here, although the lease is lost as a whole. After
    // PowerOnLeftWheel the right wheel still goes to zero power, so it cannot run on at the
    // motion's speed, while port 3 keeps the mode the client gave it.
    EXPECT_EQ(controller().control_mode(0), row.right_taken ? modes_before[0] : Controller::POWER);
    EXPECT_EQ(controller().control_mode(3), row.left_taken ? modes_before[1] : Controller::POWER);
    if (row.right_taken) {
        EXPECT_EQ(controller().speed_target(0), targets_before.right_rad_s);
    }
    if (row.left_taken) {
        EXPECT_EQ(controller().speed_target(3), targets_before.left_rad_s);
    }
}

// Commands to other ports and refused commands leave the lease alone, and so does stop_all. An
// accepted command to port 0 or 3 ends it whatever its value: power 0 on the left wheel counts as
// a client taking over.
INSTANTIATE_TEST_SUITE_P(
    Commands, DriveWheelLeaseTest,
    ::testing::Values(
        // The watchdog's stop: the motion commands the wheels again at its next pass.
        LeaseCase{"WatchdogStopAll", [] { Controller::getInstance().stop_all(); }, false, false},
        LeaseCase{"PowerOnPort1", [] { Controller::getInstance().set_power(1, 20.0); }, false, false},
        LeaseCase{"SpeedOnPort2", [] { Controller::getInstance().set_speed(2, 1.0); }, false, false},
        LeaseCase{"RefusedPair",
                  [] {
                      Controller::getInstance().set_drive_wheel_speeds({1.0, NAN});
                  },
                  false, false},
        LeaseCase{"RefusedSpeed", [] { Controller::getInstance().set_speed(3, INFINITY); }, false, false},
        LeaseCase{"PortOutOfRange", [] { Controller::getInstance().set_power(4, 0.0); }, false, false},
        LeaseCase{"PowerOnLeftWheel", [] { Controller::getInstance().set_power(3, 0.0); }, false, true},
        LeaseCase{"SpeedOnRightWheel", [] { Controller::getInstance().set_speed(0, 1.0); }, true, false},
        LeaseCase{"DrivePair",
                  [] {
                      Controller::getInstance().set_drive_wheel_speeds({1.0, 2.0});
                  },
                  true, true}),
    [](const ::testing::TestParamInfo<LeaseCase>& info) { return std::string(info.param.name); });

// --- The two motor commands of the dispatcher ---

enum class Command { POWER, SPEED };

// One request to the dispatcher and what it should leave behind.
struct DispatchCase {
    const char* name;
    Command command;
    // Wider than the controller's port numbers, so that values such as 256 and 260 can be sent.
    std::vector<uint32_t> wire_ports;
    bool successful;
    // The order matters for power commands, whose frames are compared one by one.
    std::vector<uint8_t> applied;  // ports changed, in order
};

void PrintTo(const DispatchCase& row, std::ostream* out) {
    *out << row.name;
}

// Builds a power or speed request for the ports of a row and sends it through the dispatcher.
class MotorCommandTest : public ControllerTest, public ::testing::WithParamInterface<DispatchCase> {
protected:
    // Gives every element the same value, 30 % power or a speed of 2.5; the expected duty and
    // targets in the test below rest on these two numbers.
    static std::string serialize(const DispatchCase& param) {
        if (param.command == Command::POWER) {
            auto request = make_request<Korvane::MotorsSetPowerRequest>();
            for (uint32_t port : param.wire_ports) {
                auto* element = request.add_requests();
                element->set_port(port);
                element->set_power(30.0);
            }
            return request.SerializeAsString();
        }
        auto request = make_request<Korvane::MotorsSetSpeedRequest>();
        for (uint32_t port : param.wire_ports) {
            auto* element = request.add_requests();
            element->set_port(port);
            element->set_speed(2.5);
        }
        return request.SerializeAsString();
    }
};

TEST_P(MotorCommandTest, AppliesElementsInOrderUntilOneFails) {
    const auto param = GetParam();
    std::string out_of_range_text;
    try {
        // Provokes the controller's own error to learn its text, so the test does not depend on
        // the wording. If nothing were thrown, the text would stay empty and the assertion below
        // would end the case.
        controller().speed_target(4);
    } catch (const std::out_of_range& error) {
        out_of_range_text = error.what();
    }
    ASSERT_FALSE(out_of_range_text.empty());
    board().clear_frames();

    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(serialize(param)));
    const auto* generic = dynamic_cast<const Korvane::GenericResponse*>(response.get());
    ASSERT_NE(generic, nullptr) << response->GetTypeName();
    EXPECT_EQ(generic->status().successful(), param.successful);
    const char* type_name =
        param.command == Command::POWER ? "Korvane.MotorsSetPowerRequest" : "Korvane.MotorsSetSpeedRequest";
    if (param.successful) {
        EXPECT_EQ(generic->status().error_message(), "");
        // A request that succeeds must not leave an error in the log either.
        EXPECT_EQ(capture->count("Error when processing message"), 0);
    } else {
        // The client gets exactly the exception's text, while the log line puts the request's type
        // name in front of it and appears once, since handling stops at the first failing element.
        EXPECT_EQ(generic->status().error_message(), out_of_range_text);
        EXPECT_EQ(capture->count(std::string("Error when processing message with header ") + type_name + ": " +
                                 out_of_range_text),
                  1);
    }

    const auto mode = param.command == Command::POWER ? Controller::POWER : Controller::SPEED;
    for (uint8_t port = 0; port < 4; ++port) {
        // For the ports {0, 4, 1}, port 0 was applied before 4 failed and stays changed, while
        // port 1 was never reached and must still be at NONE.
        const bool applied = std::find(param.applied.begin(), param.applied.end(), port) != param.applied.end();
        EXPECT_EQ(controller().control_mode(port), applied ? mode : Controller::NONE) << "port " << int(port);
        if (param.command == Command::SPEED) {
            EXPECT_EQ(controller().speed_target(port), applied ? 2.5 : 0.0) << "port " << int(port);
        }
    }
    // Speed commands are left out because there the loop writes in its own time, so no exact list
    // of frames can be given.
    if (param.command == Command::POWER) {
        // A power command writes at once; nothing else runs the bus here.
        std::vector<std::array<uint8_t, 20>> expected;
        for (uint8_t port : param.applied) {
            // A write frame is 1, the register, the data length and then the data, with the rest
            // of the 20 bytes zero. 30 % of 65535 is 19660.5, cut to 19660, or bytes 76 and 204,
            // so port 3 gives {1, 36, 2, 76, 204}.
            std::array<uint8_t, 20> duty{1, static_cast<uint8_t>(30 + 2 * port), 2, 19660 >> 8, 19660 & 0xFF};
            std::array<uint8_t, 20> mode_frame{1, static_cast<uint8_t>(26 + port), 1, Motors::FORWARD};
            // Each write is sent twice, the duty before the mode, which makes four frames for a
            // port.
            for (const auto& frame : {duty, duty, mode_frame, mode_frame}) {
                expected.push_back(frame);
            }
        }
        std::vector<std::array<uint8_t, 20>> received;
        for (const auto& frame : board().frames()) {
            received.push_back(frame.received);
        }
        // Comparing the whole lists also rules out extra frames: ports {3, 1} give eight, port 3's
        // first, and an empty request gives none.
        EXPECT_EQ(received, expected);
    }
}

// The wire port is cut to its low 8 bits before the range check, so 256 becomes the valid port 0,
// while 260 becomes 4 and is refused just like a plain 4.
INSTANTIATE_TEST_SUITE_P(
    Requests, MotorCommandTest,
    ::testing::Values(DispatchCase{"PowerEmptyListChangesNothing", Command::POWER, {}, true, {}},
                      DispatchCase{"PowerWirePort256IsPort0", Command::POWER, {256}, true, {0}},
                      DispatchCase{"PowerTwoPorts", Command::POWER, {3, 1}, true, {3, 1}},
                      DispatchCase{"PowerStopsAtPort4", Command::POWER, {0, 4, 1}, false, {0}},
                      DispatchCase{"PowerStopsAtWirePort260", Command::POWER, {0, 260, 1}, false, {0}},
                      DispatchCase{"SpeedEmptyListChangesNothing", Command::SPEED, {}, true, {}},
                      DispatchCase{"SpeedWirePort256IsPort0", Command::SPEED, {256}, true, {0}},
                      DispatchCase{"SpeedStopsAtPort4", Command::SPEED, {0, 4, 1}, false, {0}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

}  // namespace
