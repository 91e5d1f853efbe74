// Faults a real robot can have, in the simulated one: encoders that count backwards or not at
// all, a jammed wheel, a motor turning the wrong way, drive motors on each other's ports.
#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "RobotModel.h"

namespace {

using model_test::ModelRig;
using namespace std::chrono_literals;
using sim::PortFaults;
using sim::RobotModel;

int sign_of(double value) {
    return value > 0 ? 1 : (value < 0 ? -1 : 0);
}

struct PortFaultCase {
    const char* name;
    int port;
    bool PortFaults::*fault;  // nullptr: none
    int wheel_direction;      // sign of the wheel's true speed under FORWARD: 1, -1, or 0 when still
    int register_factor;      // count and velocity registers against the wheel's own count: 1, -1, 0
};

std::ostream& operator<<(std::ostream& out, const PortFaultCase& row) {
    return out << row.name;
}

class PortFaultTest : public ::testing::TestWithParam<PortFaultCase> {};

TEST_P(PortFaultTest, TheRegistersAndTheWheelShowTheFault) {
    const PortFaultCase& row = GetParam();
    // The registers are compared with the wheel tick for tick.
    sim::RobotDescription description = model_test::with_exact_encoders(sim::RobotDescription{});
    if (row.fault != nullptr) {
        description.faults.ports[static_cast<size_t>(row.port)].*row.fault = true;
    }
    ModelRig rig(description);
    rig.set_motor(row.port, sim::motor_mode::FORWARD, 60.0);
    rig.run(300ms, 2ms);

    const sim::MotorState state = rig.model.motor_state(row.port, rig.registers);
    EXPECT_EQ(sign_of(state.wheel_speed_rad_s), row.wheel_direction);
    EXPECT_EQ(sign_of(state.wheel_count), row.wheel_direction) << state.wheel_count;
    if (row.wheel_direction != 0) {
        // 0.3 s at some 12 rad/s: well over a thousand ticks.
        EXPECT_GT(std::abs(state.wheel_count), 1000);
    }
    EXPECT_EQ(rig.count_register(row.port), row.register_factor * state.wheel_count);
    EXPECT_EQ(state.count, rig.count_register(row.port));
    EXPECT_EQ(sign_of(rig.velocity_register(row.port)), row.register_factor * row.wheel_direction)
        << rig.velocity_register(row.port);
    // No other port counts; the other drive wheel rolls a tick or two as the body pivots on it.
    for (int other = 0; other < RobotModel::MOTOR_COUNT; ++other) {
        if (other != row.port) {
            EXPECT_LE(std::abs(rig.count_register(other)), 5) << "port " << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PortFaultTest,
    ::testing::Values(PortFaultCase{"NoneOnTheLeftWheel", 3, nullptr, 1, 1},
                      PortFaultCase{"NoneOnPort1", 1, nullptr, 1, 1},
                      PortFaultCase{"EncoderReversedOnTheLeftWheel", 3, &PortFaults::encoder_reversed, 1, -1},
                      PortFaultCase{"EncoderReversedOnPort2", 2, &PortFaults::encoder_reversed, 1, -1},
                      PortFaultCase{"EncoderDeadOnTheRightWheel", 0, &PortFaults::encoder_dead, 1, 0},
                      PortFaultCase{"EncoderDeadOnPort1", 1, &PortFaults::encoder_dead, 1, 0},
                      PortFaultCase{"WheelJammedOnTheLeftWheel", 3, &PortFaults::wheel_jammed, 0, 1},
                      PortFaultCase{"WheelJammedOnPort2", 2, &PortFaults::wheel_jammed, 0, 1},
                      PortFaultCase{"MotorReversedOnTheRightWheel", 0, &PortFaults::motor_reversed, -1, 1},
                      PortFaultCase{"MotorReversedOnPort1", 1, &PortFaults::motor_reversed, -1, 1}),
    [](const ::testing::TestParamInfo<PortFaultCase>& info) { return std::string(info.param.name); });

// Port 0 alone driven FORWARD: on a sound robot that is the right wheel turning backwards (the
// body backs off, turning right about the left wheel); with the ports swapped it is the left
// wheel turning forwards (the body moves on, turning right about the right wheel).
TEST(DrivePortsSwapped, Port0DrivesAndCountsTheLeftWheel) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "as wired");
        sim::RobotDescription description;
        description.faults.drive_ports_swapped = swapped;
        ModelRig rig(description);
        rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, sim::motor_mode::FORWARD, 60.0);
        rig.run(500ms, 2ms);

        const sim::Pose pose = rig.model.true_pose();
        EXPECT_GT(rig.count_register(RobotModel::RIGHT_WHEEL_PORT), 1000);
        EXPECT_LE(std::abs(rig.count_register(RobotModel::LEFT_WHEEL_PORT)), 5);
        EXPECT_GT(rig.velocity_register(RobotModel::RIGHT_WHEEL_PORT), 0);
        EXPECT_LT(pose.heading_rad, -0.5);
        // Where the body's centre went: ahead of the start, or behind it.
        if (swapped) {
            EXPECT_GT(pose.x_m, 0.01);
        } else {
            EXPECT_LT(pose.x_m, -0.01);
        }
    }
}

// Switched while the wheel turns, a fault takes the count from where it stands: a dead encoder
// keeps it, a reversed one counts back down from it, and either switched off counts on.
TEST(FaultsSwitchedAtRunTime, TakeTheCountFromWhereItStands) {
    ModelRig rig;
    constexpr int PORT = 1;
    rig.set_motor(PORT, sim::motor_mode::FORWARD, 60.0);
    rig.run(300ms, 2ms);
    const int32_t before = rig.count_register(PORT);
    ASSERT_GT(before, 1000);

    sim::RobotFaults faults;
    faults.ports[PORT].encoder_dead = true;
    rig.model.set_faults(faults);
    rig.run(200ms, 2ms);
    EXPECT_EQ(rig.count_register(PORT), before);
    EXPECT_EQ(rig.velocity_register(PORT), 0);

    faults.ports[PORT] = PortFaults{};
    faults.ports[PORT].encoder_reversed = true;
    rig.model.set_faults(faults);
    rig.run(200ms, 2ms);
    const int32_t reversed = rig.count_register(PORT);
    EXPECT_LT(reversed, before - 500);
    EXPECT_LT(rig.velocity_register(PORT), 0);

    rig.model.set_faults(sim::RobotFaults{});
    rig.run(200ms, 2ms);
    EXPECT_GT(rig.count_register(PORT), reversed + 500);
    EXPECT_EQ(rig.model.faults().ports[PORT].any(), false);

    // A jam holds the wheel still at once, whatever the duty.
    faults = sim::RobotFaults{};
    faults.ports[PORT].wheel_jammed = true;
    rig.model.set_faults(faults);
    const int32_t jammed_at = rig.count_register(PORT);
    rig.run(200ms, 2ms);
    EXPECT_EQ(rig.speed(PORT), 0.0);
    EXPECT_EQ(rig.count_register(PORT), jammed_at);
    EXPECT_TRUE(rig.model.motor_state(PORT, rig.registers).stalled);
}

}  // namespace
