#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

#include "RegisterFile.h"
#include "RobotGeometry.h"
#include "RobotModel.h"

namespace model_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double TICKS_PER_RAD = 2770.0 / (2.0 * robotGeometry::PI);

inline uint16_t duty_of(double percent) {
    return static_cast<uint16_t>(std::fabs(percent) * (65535 / 100.0));
}

/// The description with the drive motors' encoders exact: no backlash, no miscounts.
inline sim::RobotDescription with_exact_encoders(sim::RobotDescription description) {
    for (sim::MotorParameters* motor : {&description.left_motor, &description.right_motor}) {
        motor->backlash_ticks = 0.0;
        motor->miscount_rate = 0.0;
    }
    return description;
}

/// A robot model on its own register file with a clock the test moves by hand, so runs are
/// deterministic and take no real time.
class ModelRig {
public:
    /// The default robot, with its slightly mismatched wheels.
    ModelRig() : ModelRig(sim::RobotDescription{}) {}
    /// Four motors of this kind, the drive wheels identical.
    explicit ModelRig(const sim::MotorParameters& parameters) : ModelRig(all_ports(parameters)) {}
    explicit ModelRig(const sim::RobotDescription& description) : model(description) {
        model.power_on(registers);
        model.advance(now, registers);
    }

    void set_motor(int port, uint8_t mode, double percent) {
        sim::write_u16(registers, sim::reg::MOTOR_PWM_H + 2 * port, duty_of(percent));
        registers[sim::reg::PWM_CTRL + port] = mode;
    }
    /// Both drive wheels forward at `percent`: the left port counts up, the mirrored right
    /// port down.
    void drive_forward(double percent) {
        set_motor(sim::RobotModel::LEFT_WHEEL_PORT, sim::motor_mode::FORWARD, percent);
        set_motor(sim::RobotModel::RIGHT_WHEEL_PORT, sim::motor_mode::BACKWARD, percent);
    }
    void set_emitters(bool on) {
        for (int sensor = 0; sensor < sim::RobotModel::IR_SENSOR_COUNT; ++sensor) {
            registers[sim::reg::IR_LED + sensor] = on ? 1 : 0;
        }
    }

    /// Moves the clock on by `duration` in one call.
    void run(Clock::duration duration) {
        now += duration;
        model.advance(now, registers);
    }
    /// Moves the clock on by `duration` in calls `period` apart, as a polling daemon would.
    void run(Clock::duration duration, Clock::duration period) {
        const Clock::time_point end = now + duration;
        while (now + period <= end) {
            run(period);
        }
        if (now < end) {
            run(end - now);
        }
    }

    double speed(int port) const { return model.motor_state(port, registers).wheel_speed_rad_s; }
    int32_t count_register(int port) const { return sim::read_i32(registers, sim::reg::MOTOR_POS_B3 + 4 * port); }
    int16_t velocity_register(int port) const {
        return static_cast<int16_t>(sim::read_u16(registers, sim::reg::MOTOR_VEL_H + 2 * port));
    }
    uint16_t ir_register(int sensor) const { return sim::read_u16(registers, sim::reg::IR_H + 2 * sensor); }

    /// Seconds until the port's wheel stands still, in model steps; -1 if not within 1 s.
    double time_to_stop(int port) {
        for (int step = 1; step <= 2000; ++step) {
            run(500us);
            if (speed(port) == 0.0) {
                return step * 0.0005;
            }
        }
        return -1.0;
    }

    static sim::RobotDescription all_ports(const sim::MotorParameters& parameters) {
        sim::RobotDescription description = sim::RobotDescription::with_identical_wheels(parameters);
        description.auxiliary_motor = parameters;
        return description;
    }

    sim::RegisterFile registers{};
    sim::RobotModel model;
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
};

}  // namespace model_test
