// The simulated board's motors and encoders, driven through their registers with a hand-moved
// clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "ModelTestSupport.h"
#include "RobotGeometry.h"

namespace {

using namespace model_test;
using sim::motor_mode::BACKWARD;
using sim::motor_mode::BREAK;
using sim::motor_mode::COAST;
using sim::motor_mode::FORWARD;
using sim::motor_mode::NONE;
using sim::motor_mode::SERVO;

// Writes motor modes and duties into a simulated register file, moves the clock on by hand and
// checks the wheel speeds, encoder counts and velocity registers that result. A test builds its
// own ModelRig, so no state passes from one to the next. The usual order is set_motor, run, then
// read: the motion happens in run, and a mode or duty written after it has no effect until the
// next run. Tests that need a single motor use port 1, which is not a drive wheel (those are 0 and
// 3), so the body's motion stays out of the result.
constexpr int PORT = 1;

// ---- Speed under duty ----

struct DirectionCase {
    uint8_t mode;
    // Multiplying by this sign lets one set of bounds serve both directions.
    double sign;
};

// GoogleTest calls PrintTo to show a row. The mode is an uint8_t, which a stream would print as a
// character, hence the cast to int.
void PrintTo(const DirectionCase& row, std::ostream* out) {
    *out << "mode " << static_cast<int>(row.mode);
}

class FullDuty : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(FullDuty, ReachesAboutFreeSpeedAndReportsItInTicksPerSecond) {
    ModelRig rig;
    rig.set_motor(PORT, GetParam().mode, 100.0);
    rig.run(500ms, 4ms);
    const double speed = rig.speed(PORT);
    EXPECT_NEAR(speed, GetParam().sign * 20.0, 0.5);
    // The count rises while FORWARD drives and falls while BACKWARD does.
    EXPECT_NEAR(rig.velocity_register(PORT), speed * TICKS_PER_RAD, 60.0);
    // At 20 rad/s and some 441 ticks per radian the wheel makes about 8800 ticks/s, so half a
    // second gives roughly 4000 after the spin-up; 2000 leaves ample room.
    EXPECT_GT(GetParam().sign * rig.count_register(PORT), 2000);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, FullDuty,
                         ::testing::Values(DirectionCase{FORWARD, 1.0}, DirectionCase{BACKWARD, -1.0}));

// The runs add up, so the speeds are sampled 10, 40 and 500 ms after the step, the last standing
// for the final speed.
TEST(MotorDynamics, FollowsAStepOfDutyWithATimeConstantOfTensOfMilliseconds) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(10ms);
    const double early = rig.speed(PORT);
    rig.run(30ms);
    const double at_40ms = rig.speed(PORT);
    rig.run(460ms);
    const double final_speed = rig.speed(PORT);
    EXPECT_GT(early, 0.0);
    EXPECT_LT(early, 0.35 * final_speed);
    // For a plain exponential rise, reaching 55 to 72 % after 40 ms means a time constant between
    // about 31 and 50 ms.
    EXPECT_GT(at_40ms, 0.55 * final_speed);
    EXPECT_LT(at_40ms, 0.72 * final_speed);
}

struct SmallDutyCase {
    double percent;
    double min_speed;  // 0: the wheel must not move at all
    double max_speed;
};

void PrintTo(const SmallDutyCase& row, std::ostream* out) {
    *out << row.percent << " % duty";
}

class SmallDuty : public ::testing::TestWithParam<SmallDutyCase> {};

TEST_P(SmallDuty, MovesTheWheelOnlyPastTheGearboxFriction) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, GetParam().percent);
    rig.run(1s, 4ms);
    if (GetParam().min_speed == 0.0) {
        // Exact zeros are asked for: friction must hold the wheel, not merely slow it. A model
        // that let it creep by a tiny amount would pass a tolerance but in time move the count.
        EXPECT_EQ(rig.speed(PORT), 0.0);
        EXPECT_EQ(rig.count_register(PORT), 0);
        EXPECT_EQ(rig.velocity_register(PORT), 0);
    } else {
        EXPECT_GE(rig.speed(PORT), GetParam().min_speed);
        // Even the slowest moving row, at 0.3 rad/s, makes about 132 ticks in the second, so more
        // than 100 must have arrived.
        EXPECT_GT(rig.count_register(PORT), 100);
    }
    EXPECT_LE(rig.speed(PORT), GetParam().max_speed);
}

// The step from rest to motion lies between 3.5 and 7.5 % duty. Speed in plain proportion to duty
// would give 0.7 rad/s at 3.5 %, where the wheel must stand still.
INSTANTIATE_TEST_SUITE_P(Duties, SmallDuty,
                         ::testing::Values(SmallDutyCase{0.5, 0.0, 0.0},  // a hum, no motion
                                           SmallDutyCase{2.0, 0.0, 0.0}, SmallDutyCase{3.5, 0.0, 0.0},
                                           SmallDutyCase{7.5, 0.3, 1.5},  // the smallest power clients use to creep
                                           SmallDutyCase{25.0, 3.5, 5.5}, SmallDutyCase{50.0, 8.5, 10.5}));

TEST(MotorDynamics, ReversesFromFullSpeedForwardToFullSpeedBackward) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(400ms);
    rig.set_motor(PORT, BACKWARD, 100.0);
    // At 50 ms per time constant this is eight of them, which shrinks the 40 rad/s between the two
    // speeds to about 0.01, well inside the tolerance.
    rig.run(400ms, 4ms);
    EXPECT_NEAR(rig.speed(PORT), -20.0, 0.5);
}

// ---- Stopping ----

struct StopCase {
    const char* name;
    uint8_t mode;
    double min_seconds;
    double max_seconds;
};

void PrintTo(const StopCase& row, std::ostream* out) {
    *out << row.name;
}

class Stopping : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stopping, FromFreeSpeedTakesTheTimeItsDragAllows) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(500ms);
    rig.set_motor(PORT, GetParam().mode, 0.0);
    const double seconds = rig.time_to_stop(PORT);
    EXPECT_GE(seconds, GetParam().min_seconds);
    EXPECT_LE(seconds, GetParam().max_seconds);
    // Stopped means stopped: no creeping on afterwards.
    const int32_t count = rig.count_register(PORT);
    // This run is much longer than the 20 ms velocity window, so the velocity register has had
    // time to forget the motion before the stop.
    rig.run(200ms);
    EXPECT_EQ(rig.count_register(PORT), count);
    EXPECT_EQ(rig.velocity_register(PORT), 0);
}

// The upper bound for BREAK lies below the lower bound for coasting, so a mode handled as the
// other one fails.
INSTANTIATE_TEST_SUITE_P(Modes, Stopping,
                         // Coasting at 100 rad/s^2 from 20 rad/s takes 0.2 s; a shorted winding
                         // takes most of the speed within a few of its 10 ms time constants,
                         // and the drag the last rad/s.
                         ::testing::Values(StopCase{"coast", COAST, 0.15, 0.25},
                                           StopCase{"servo_as_coast", SERVO, 0.15, 0.25},
                                           StopCase{"none_as_coast", NONE, 0.15, 0.25},
                                           StopCase{"break", BREAK, 0.005, 0.05}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(MotorDynamics, BreakStopsFasterAndShorterThanCoast) {
    double seconds[2];
    int32_t run_on[2];
    const uint8_t modes[2] = {COAST, BREAK};
    for (int i = 0; i < 2; ++i) {
        ModelRig rig;
        rig.set_motor(PORT, BACKWARD, 100.0);
        rig.run(500ms);
        const int32_t before = rig.count_register(PORT);
        rig.set_motor(PORT, modes[i], 0.0);
        seconds[i] = rig.time_to_stop(PORT);
        rig.run(20ms);
        // The motor ran BACKWARD and its count falls, so earlier minus later gives a positive
        // run-on. Coasting from 20 rad/s at 100 rad/s^2 covers 2 rad, about 880 ticks.
        run_on[i] = before - rig.count_register(PORT);
    }
    EXPECT_LT(seconds[1], seconds[0]);
    EXPECT_GT(run_on[1], 0);
    EXPECT_LT(run_on[1], run_on[0]);
}

TEST(MotorDynamics, FullDutyIntoBreakModeStillBrakes) {
    // BREAK shorts the winding whatever the duty register says.
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(500ms);
    rig.set_motor(PORT, BREAK, 100.0);
    const double seconds = rig.time_to_stop(PORT);
    EXPECT_GT(seconds, 0.0);
    EXPECT_LT(seconds, 0.05);
}

// ---- Encoder counts ----

TEST(EncoderCount, Counts2770TicksPerWheelTurn) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 60.0);
    rig.run(1s);
    const double speed = rig.speed(PORT);
    const int32_t before = rig.count_register(PORT);
    rig.run(2s, 4ms);
    // The expected turns are worked out from one speed held for 2 s, so the speed must not have
    // changed at all in between; if it has, the comparison below means nothing and the test stops
    // here.
    ASSERT_EQ(rig.speed(PORT), speed) << "the wheel was meant to be at its final speed";
    // Radians travelled in 2 s divided by the radians in a turn. At 11.5 rad/s, for example, 23
    // rad are 3.66 turns, or about 10140 ticks.
    const double turns = speed * 2.0 / (2.0 * robotGeometry::PI);
    EXPECT_NEAR(rig.count_register(PORT) - before, turns * 2770.0, 1.0);
}

struct WrapCase {
    uint8_t mode;
    // The start lies 1000 ticks short of the end the wheel runs towards, so the wrap comes early
    // in the one-second run.
    int32_t start;
    double sign;
};

void PrintTo(const WrapCase& row, std::ostream* out) {
    *out << "mode " << static_cast<int>(row.mode) << " from " << row.start;
}

class CountWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(CountWrap, WrapsLikeA32BitCounterWithoutDisturbingTheSpeed) {
    ModelRig rig;
    rig.model.set_count(PORT, GetParam().start);
    rig.set_motor(PORT, GetParam().mode, 100.0);
    rig.run(1s, 4ms);
    const int32_t count = rig.count_register(PORT);
    // Past the end of the range: the sign of the count flipped.
    EXPECT_LT(GetParam().sign * count, 0);
    // Unsigned subtraction is defined modulo 2^32 and so gives the true distance across the wrap,
    // where signed subtraction would overflow. From 2147482647, a travel of 8500 ends at
    // -2147476149, and the difference comes out as 8500 again.
    const auto travelled = static_cast<int32_t>(static_cast<uint32_t>(count) - static_cast<uint32_t>(GetParam().start));
    EXPECT_GT(GetParam().sign * travelled, 5000);
    EXPECT_LT(GetParam().sign * travelled, 9000);
    // The last 20 ms hold under 200 ticks, so the wrap has long left the measurement window; this
    // checks that it left no lasting trace.
    EXPECT_NEAR(rig.velocity_register(PORT), GetParam().sign * 20.0 * TICKS_PER_RAD, 150.0);
}

INSTANTIATE_TEST_SUITE_P(BothEnds, CountWrap,
                         ::testing::Values(WrapCase{FORWARD, std::numeric_limits<int32_t>::max() - 1000, 1.0},
                                           WrapCase{BACKWARD, std::numeric_limits<int32_t>::min() + 1000, -1.0}));

TEST(EncoderCount, PresetCountShowsAtOnceAndIsNoMotion) {
    ModelRig rig;
    rig.model.set_count(PORT, -123456);
    rig.run(1ms);
    EXPECT_EQ(rig.count_register(PORT), -123456);
    // Taken for motion, a jump of 123456 ticks within the window would drive this register to the
    // end of its range.
    EXPECT_EQ(rig.velocity_register(PORT), 0);
    EXPECT_EQ(rig.model.motor_state(PORT, rig.registers).count, -123456);
}

TEST(EncoderCount, EachPortCountsOnItsOwnRegisters) {
    ModelRig rig;
    rig.set_motor(0, FORWARD, 100.0);
    rig.set_motor(2, BACKWARD, 50.0);
    rig.run(300ms, 4ms);
    EXPECT_GT(rig.count_register(0), 0);
    // The idle ports lie between and beside the driven ones, so a result written to a neighbour's
    // registers would show here.
    EXPECT_EQ(rig.count_register(1), 0);
    EXPECT_LT(rig.count_register(2), 0);
    EXPECT_EQ(rig.count_register(3), 0);
    EXPECT_GT(rig.velocity_register(0), 0);
    EXPECT_EQ(rig.velocity_register(1), 0);
    EXPECT_LT(rig.velocity_register(2), 0);
    EXPECT_EQ(rig.velocity_register(3), 0);
}

// ---- Speed measurement ----

TEST(VelocityRegister, IsQuantisedByTheMeasurementWindow) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 37.0);
    int distinct_nonzero = 0;
    int16_t last = 0;
    for (int i = 0; i < 150; ++i) {
        rig.run(2ms);
        const int16_t value = rig.velocity_register(PORT);
        // The count change over 20 ms, times 50: only whole multiples of 50 ticks/s.
        EXPECT_EQ(value % 50, 0) << "at sample " << i;
        // This counts changes to a nonzero value, not different values: one that comes back after
        // another counts again.
        if (value != 0 && value != last) {
            ++distinct_nonzero;
        }
        last = value;
    }
    // Without this, a register stuck at 0 would satisfy the check for multiples of 50.
    EXPECT_GT(distinct_nonzero, 5);
}

TEST(VelocityRegister, LagsTheWheelWhileItSpeedsUpAndCatchesUpAtSteadySpeed) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(10ms);
    const double true_ticks_s = rig.speed(PORT) * TICKS_PER_RAD;
    EXPECT_GT(true_ticks_s, 1000.0);
    // The 20 ms window is still half filled with standstill. If the speed rose evenly over 10 ms,
    // the wheel would have covered half of speed times time, and the register would show only
    // about a quarter of the true speed.
    EXPECT_LT(rig.velocity_register(PORT), 0.8 * true_ticks_s);
    rig.run(500ms, 4ms);
    EXPECT_NEAR(rig.velocity_register(PORT), rig.speed(PORT) * TICKS_PER_RAD, 60.0);
}

TEST(VelocityRegister, DropsToZeroWithinAWindowOfTheWheelStopping) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(500ms);
    rig.set_motor(PORT, BREAK, 0.0);
    // time_to_stop moves the clock on as well as measuring, so this line also brings the wheel to
    // rest for the checks that follow.
    ASSERT_GT(rig.time_to_stop(PORT), 0.0);
    // Just after the stop the window still holds the last of the motion...
    EXPECT_GT(rig.velocity_register(PORT), 0);
    // One window of 20 ms plus one 2 ms step, so that the last moving sample has dropped out.
    rig.run(22ms, 2ms);
    EXPECT_EQ(rig.velocity_register(PORT), 0);
}

struct SaturationCase {
    uint8_t mode;
    int16_t expected;
};

void PrintTo(const SaturationCase& row, std::ostream* out) {
    *out << "mode " << static_cast<int>(row.mode);
}

class VelocitySaturation : public ::testing::TestWithParam<SaturationCase> {};

TEST_P(VelocitySaturation, HoldsAtTheEndOfThe16BitRange) {
    // A motor fast enough to pass 32767 ticks/s (about 74 rad/s on these encoders).
    sim::MotorParameters fast;
    fast.free_speed_rad_s = 150.0;
    ModelRig rig(fast);
    rig.set_motor(PORT, GetParam().mode, 100.0);
    rig.run(500ms, 4ms);
    // Makes sure the wheel really is past the 16-bit range; otherwise the expected limit would not
    // be put to the test.
    ASSERT_GT(std::fabs(rig.speed(PORT)) * TICKS_PER_RAD, 40000.0);
    // At 150 rad/s the true rate is some 66000 ticks/s. Cut down to 16 bits it would read as a few
    // hundred, so this tells holding at the limit from wrapping.
    EXPECT_EQ(rig.velocity_register(PORT), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, VelocitySaturation,
                         ::testing::Values(SaturationCase{FORWARD, std::numeric_limits<int16_t>::max()},
                                           SaturationCase{BACKWARD, std::numeric_limits<int16_t>::min()}));

// ---- Held wheel ----

TEST(StalledWheel, DoesNotTurnOrCountWhileHeldAndRunsAgainWhenReleased) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(300ms);
    ASSERT_GT(rig.speed(PORT), 15.0);
    rig.model.stall_wheel(PORT, true);
    // A short run lets the registers take in the hold before the count is kept as the reference.
    rig.run(1ms);
    const int32_t held_count = rig.count_register(PORT);
    rig.run(500ms, 4ms);
    const sim::MotorState state = rig.model.motor_state(PORT, rig.registers);
    EXPECT_TRUE(state.stalled);
    EXPECT_EQ(state.wheel_speed_rad_s, 0.0);
    EXPECT_EQ(state.count, held_count);
    EXPECT_EQ(rig.count_register(PORT), held_count);
    EXPECT_EQ(rig.velocity_register(PORT), 0);
    // The duty and mode stay what the controller wrote, so its answer can be seen.
    EXPECT_EQ(state.duty, 65535);
    EXPECT_EQ(state.mode, FORWARD);

    // The motor registers are not written again: the wheel must start by itself from the duty that
    // was there throughout the hold.
    rig.model.stall_wheel(PORT, false);
    rig.run(300ms, 4ms);
    EXPECT_FALSE(rig.model.motor_state(PORT, rig.registers).stalled);
    EXPECT_GT(rig.speed(PORT), 15.0);
    EXPECT_GT(rig.count_register(PORT), held_count + 1000);
}

TEST(StalledWheel, OnlyTheHeldPortStops) {
    ModelRig rig;
    rig.model.stall_wheel(2, true);
    rig.set_motor(2, FORWARD, 100.0);
    rig.set_motor(1, FORWARD, 100.0);
    rig.run(300ms, 4ms);
    EXPECT_EQ(rig.count_register(2), 0);
    EXPECT_GT(rig.count_register(1), 1000);
}

TEST(StalledWheel, PortOutsideTheBoardIsRefused) {
    sim::RobotModel model;
    sim::RegisterFile registers{};
    // Valid ports are 0 to 3. The three calls try one past the end, one below the start and one
    // further out, on different methods, so the check cannot sit in just one of them.
    EXPECT_THROW(model.stall_wheel(4, true), std::out_of_range);
    EXPECT_THROW(model.motor_state(-1, registers), std::out_of_range);
    EXPECT_THROW(model.set_count(7, 0), std::out_of_range);
}

// ---- Power-on ----

TEST(PowerOn, ClearsCountsSpeedsAndOutputsButKeepsThePose) {
    ModelRig rig;
    rig.drive_forward(80.0);
    rig.set_motor(1, BACKWARD, 80.0);
    // The emitters are switched on, and port 1 is driven too, so that clearing them at power-on is
    // a visible change.
    rig.set_emitters(true);
    rig.run(500ms, 4ms);
    const sim::Pose before = rig.model.true_pose();
    // If the robot had not moved, keeping the pose could not be told from resetting it.
    ASSERT_GT(before.x_m, 0.1);

    rig.model.power_on(rig.registers);
    for (int port = 0; port < sim::RobotModel::MOTOR_COUNT; ++port) {
        EXPECT_EQ(rig.count_register(port), 0) << "port " << port;
        EXPECT_EQ(rig.velocity_register(port), 0) << "port " << port;
        // A duty takes two bytes per port, hence the stride of 2; modes take one byte each.
        EXPECT_EQ(sim::read_u16(rig.registers, sim::reg::MOTOR_PWM_H + 2 * port), 0);
        EXPECT_EQ(rig.registers[sim::reg::PWM_CTRL + port], COAST);
    }
    for (int sensor = 0; sensor < sim::RobotModel::IR_SENSOR_COUNT; ++sensor) {
        EXPECT_EQ(rig.registers[sim::reg::IR_LED + sensor], 0);
    }
    EXPECT_EQ(rig.model.true_pose().x_m, before.x_m);
    EXPECT_EQ(rig.model.true_pose().heading_rad, before.heading_rad);

    // The wheels were turning at the reset: they coast down and stay still.
    rig.run(200ms, 4ms);
    for (int port = 0; port < sim::RobotModel::MOTOR_COUNT; ++port) {
        EXPECT_EQ(rig.speed(port), 0.0) << "port " << port;
        EXPECT_EQ(rig.velocity_register(port), 0) << "port " << port;
    }
    EXPECT_GE(rig.model.true_pose().x_m, before.x_m);
    // The way left to coast is short: from 16 rad/s at 100 rad/s^2 a wheel turns 1.28 rad, about
    // 45 mm on a 71 mm wheel.
    EXPECT_LT(rig.model.true_pose().x_m, before.x_m + 0.05);
}

// ---- Time ----

struct PollingCase {
    const char* name;
    Clock::duration period;
};

void PrintTo(const PollingCase& row, std::ostream* out) {
    *out << row.name;
}

class PollingRate : public ::testing::TestWithParam<PollingCase> {};

TEST_P(PollingRate, GivesTheSameMotionAsPollingEvery4ms) {
    // However seldom the board is asked, the motion is the same: a long gap is caught up.
    auto drive = [](ModelRig& rig, Clock::duration period) {
        // Ports 3 and 0 run in opposite modes at different duties. The drive motors face opposite
        // ways, so the body moves ahead in a curve, and both coordinates and the heading are put
        // to the test.
        rig.set_motor(3, FORWARD, 70.0);
        rig.set_motor(0, BACKWARD, 40.0);
        rig.set_motor(1, FORWARD, 20.0);
        rig.run(3s, period);
        rig.set_motor(3, COAST, 0.0);
        rig.set_motor(0, COAST, 0.0);
        rig.set_motor(1, COAST, 0.0);
        // Two seconds are ample for coasting to a stop, so the totals are compared at rest.
        rig.run(2s, period);
    };
    ModelRig reference;
    drive(reference, 4ms);
    ModelRig rig;
    drive(rig, GetParam().period);
    for (int port = 0; port < sim::RobotModel::MOTOR_COUNT; ++port) {
        EXPECT_NEAR(rig.count_register(port), reference.count_register(port), 2) << "port " << port;
    }
    EXPECT_NEAR(rig.model.true_pose().x_m, reference.model.true_pose().x_m, 0.002);
    EXPECT_NEAR(rig.model.true_pose().y_m, reference.model.true_pose().y_m, 0.002);
    EXPECT_NEAR(rig.model.true_pose().heading_rad, reference.model.true_pose().heading_rad, 0.005);
}

// The periods range from a single 0.5 ms step to 5 s, which is longer than either phase of the
// drive.
INSTANTIATE_TEST_SUITE_P(Periods, PollingRate,
                         ::testing::Values(PollingCase{"every_step", 500us}, PollingCase{"watchdog", 250ms},
                                           PollingCase{"rarely", 1700ms}, PollingCase{"once", 5s}),
                         [](const ::testing::TestParamInfo<PollingCase>& info) { return info.param.name; });

TEST(ModelClock, AnEarlierOrTheSameTimeChangesNothing) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(100ms);
    const int32_t count = rig.count_register(PORT);
    const double speed = rig.speed(PORT);
    rig.model.advance(rig.now, rig.registers);
    // A time already passed must neither undo motion nor add any, so count and speed are compared
    // exactly.
    rig.model.advance(rig.now - 50ms, rig.registers);
    EXPECT_EQ(rig.count_register(PORT), count);
    EXPECT_EQ(rig.speed(PORT), speed);
}

TEST(ModelClock, ALongRunAtFullSpeedIsCaughtUpInOneCall) {
    ModelRig rig;
    rig.set_motor(PORT, FORWARD, 100.0);
    rig.run(1s);
    const double speed = rig.speed(PORT);
    const int32_t before = rig.count_register(PORT);
    rig.run(std::chrono::hours(1));
    const double expected = speed * 3600.0 * TICKS_PER_RAD;
    // An hour at about 8800 ticks/s is some 32 million ticks, far below 2^31, so the count has not
    // come round and the difference is the whole distance.
    const auto travelled = static_cast<double>(static_cast<uint32_t>(rig.count_register(PORT) - before));
    // Two ticks in 32 million leave no room for a rounding error that adds up from step to step.
    EXPECT_NEAR(travelled, expected, 2.0);
    EXPECT_NEAR(rig.velocity_register(PORT), speed * TICKS_PER_RAD, 60.0);
}

}  // namespace
