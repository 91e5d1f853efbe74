#include "RobotModel.h"

#include <algorithm>
#include <cmath>

#include "Arena.h"

namespace sim {

namespace {
using robotGeometry::PI;
constexpr auto STEP = std::chrono::microseconds(500);
static_assert(STEP.count() == 500 && MotorModel::STEP_S == 0.0005, "the clock grid and the motor step agree");

// A gap is fast-forwarded only up to this many steps before its end; the rest runs step by
// step so that the speed measurement window and the IR samples are those of a real run.
constexpr int64_t FINE_TAIL_STEPS = 2 * MotorModel::VELOCITY_WINDOW_SAMPLES * MotorModel::VELOCITY_SAMPLE_STEPS;
// Body steps while the wheels turn at constant speed: 20 ms, short enough that a wall is met
// within a few millimetres of where step-by-step driving meets it.
constexpr int64_t COARSE_STEPS = 40;
// The IR receivers are sampled as often as the speeds; each sample draws its own noise.
constexpr int IR_SAMPLE_STEPS = MotorModel::VELOCITY_SAMPLE_STEPS;
// Any fixed value: the noise only has to be the same on every run.
constexpr uint64_t IR_NOISE_SEED = 0x6b6f7276616e65ULL;

uint64_t mix(uint64_t value) {
    // splitmix64's finaliser: cheap, and every input bit reaches every output bit.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}
}  // namespace

RobotModel::RobotModel() : RobotModel(MotorParameters{}) {}

RobotModel::RobotModel(const MotorParameters& motor_parameters)
    : motors{MotorModel(motor_parameters), MotorModel(motor_parameters), MotorModel(motor_parameters),
             MotorModel(motor_parameters)} {}

void RobotModel::power_on(RegisterFile& registers) {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        write_u16(registers, reg::MOTOR_PWM_H + 2 * port, 0);
        registers[reg::PWM_CTRL + port] = motor_mode::COAST;
        // A wheel still turning at the reset keeps turning and coasts down; only the count
        // and its speed measurement start again from zero.
        motors[port].reset_count();
    }
    for (int sensor = 0; sensor < IR_SENSOR_COUNT; ++sensor) {
        registers[reg::IR_LED + sensor] = 0;
    }
    read_inputs(registers);
    write_outputs(registers);
}

void RobotModel::advance(std::chrono::steady_clock::time_point now, RegisterFile& registers) {
    read_inputs(registers);
    if (!started) {
        started = true;
        epoch = now;
        write_outputs(registers);
        return;
    }
    if (now <= epoch) {
        return;
    }
    const int64_t target = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch) / STEP;
    while (steps_done < target) {
        const int64_t remaining = target - steps_done;
        if (remaining > FINE_TAIL_STEPS && all_steady()) {
            if (all_at_rest()) {
                // Nothing turns: the whole gap is one jump, and the measurement window
                // holds the same count throughout.
                for (auto& motor : motors) {
                    motor.fill_samples();
                }
                steps_done = target;
                break;
            }
            run_steady(remaining - FINE_TAIL_STEPS);
            continue;
        }
        fine_step();
    }
    write_outputs(registers);
}

void RobotModel::read_inputs(const RegisterFile& registers) {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        motors[port].set_inputs(read_u16(registers, reg::MOTOR_PWM_H + 2 * port), registers[reg::PWM_CTRL + port]);
    }
    for (int sensor = 0; sensor < IR_SENSOR_COUNT; ++sensor) {
        // Any value but 1 leaves an emitter dark; what the firmware makes of other values is
        // not known.
        emitters_on[sensor] = registers[reg::IR_LED + sensor] == 1;
    }
}

void RobotModel::write_outputs(RegisterFile& registers) const {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        write_i32(registers, reg::MOTOR_POS_B3 + 4 * port, motors[port].count());
        write_u16(registers, reg::MOTOR_VEL_H + 2 * port, static_cast<uint16_t>(motors[port].measured_velocity()));
    }
    for (int sensor = 0; sensor < IR_SENSOR_COUNT; ++sensor) {
        write_u16(registers, reg::IR_H + 2 * sensor, ir_reading(sensor));
    }
}

void RobotModel::fine_step() {
    for (auto& motor : motors) {
        motor.step();
    }
    move_body();
    ++steps_done;
    if (steps_done % MotorModel::VELOCITY_SAMPLE_STEPS == 0) {
        for (auto& motor : motors) {
            motor.sample_count();
        }
    }
}

void RobotModel::run_steady(int64_t steps) {
    const bool body_moves =
        motors[LEFT_WHEEL_PORT].speed_rad_s() != 0.0 || motors[RIGHT_WHEEL_PORT].speed_rad_s() != 0.0;
    if (!body_moves) {
        for (auto& motor : motors) {
            motor.run_steady(steps);
        }
    } else {
        // The wheels keep their speeds, but the walls may stop the body part of the way.
        for (int64_t done = 0; done < steps; done += COARSE_STEPS) {
            const int64_t chunk = std::min(COARSE_STEPS, steps - done);
            for (auto& motor : motors) {
                motor.run_steady(chunk);
            }
            move_body();
        }
    }
    // The measurement samples are stale now; the fine tail of the gap refills them.
    steps_done += steps;
}

bool RobotModel::all_steady() const {
    return std::all_of(motors.begin(), motors.end(), [](const MotorModel& motor) { return motor.is_steady(); });
}

bool RobotModel::all_at_rest() const {
    return std::all_of(motors.begin(), motors.end(), [](const MotorModel& motor) {
        return motor.is_steady() && motor.speed_rad_s() == 0.0;
    });
}

void RobotModel::move_body() {
    const double wheel_radius = WHEEL_DIAMETER_M / 2.0;
    const double left = motors[LEFT_WHEEL_PORT].take_turn_rad() * wheel_radius;
    const double right = -motors[RIGHT_WHEEL_PORT].take_turn_rad() * wheel_radius;
    const double travel = (left + right) / 2.0;
    const double turn = (right - left) / TRACK_WIDTH_M;
    if (travel == 0.0 && turn == 0.0) {
        return;
    }
    // Along the arc both wheels describe, so the result does not depend on the step length.
    if (std::fabs(turn) < 1e-12) {
        pose.x_m += travel * std::cos(pose.heading_rad);
        pose.y_m += travel * std::sin(pose.heading_rad);
    } else {
        const double radius = travel / turn;
        pose.x_m += radius * (std::sin(pose.heading_rad + turn) - std::sin(pose.heading_rad));
        pose.y_m -= radius * (std::cos(pose.heading_rad + turn) - std::cos(pose.heading_rad));
    }
    pose.heading_rad = std::remainder(pose.heading_rad + turn, 2.0 * PI);
    // A body pushing into a wall stays at the wall and its wheels slip: the counts go on.
    Arena::keep_inside(pose.x_m, pose.y_m, BODY_RADIUS_M);
}

uint16_t RobotModel::ir_reading(int sensor) const {
    double reading = IR_AMBIENT;
    if (emitters_on[sensor]) {
        const double direction = pose.heading_rad + IR_SENSOR_ANGLES_RAD[sensor];
        const double x = pose.x_m + BODY_RADIUS_M * std::cos(direction);
        const double y = pose.y_m + BODY_RADIUS_M * std::sin(direction);
        const double falloff = IR_FALLOFF_M / (IR_FALLOFF_M + Arena::distance_to_wall(x, y, direction));
        reading += IR_PEAK * falloff * falloff;
    }
    const uint64_t sample = static_cast<uint64_t>(steps_done / IR_SAMPLE_STEPS);
    const uint64_t noise = mix(IR_NOISE_SEED ^ (sample * IR_SENSOR_COUNT + static_cast<uint64_t>(sensor)));
    reading += static_cast<double>(noise % (2 * IR_NOISE + 1)) - IR_NOISE;
    return static_cast<uint16_t>(std::clamp(std::lround(reading), 0L, 65535L));
}

Pose RobotModel::true_pose() const {
    return pose;
}

void RobotModel::set_pose(const Pose& new_pose) {
    pose = new_pose;
    pose.heading_rad = std::remainder(pose.heading_rad, 2.0 * PI);
    Arena::keep_inside(pose.x_m, pose.y_m, BODY_RADIUS_M);
}

MotorState RobotModel::motor_state(int port, const RegisterFile& registers) const {
    const MotorModel& motor = motors.at(port);
    MotorState state;
    state.duty = read_u16(registers, reg::MOTOR_PWM_H + 2 * port);
    state.mode = registers[reg::PWM_CTRL + port];
    state.wheel_speed_rad_s = motor.speed_rad_s();
    state.count = motor.count();
    state.stalled = motor.is_held();
    return state;
}

void RobotModel::stall_wheel(int port, bool stalled) {
    motors.at(port).hold(stalled);
}

void RobotModel::set_count(int port, int32_t count) {
    motors.at(port).set_count(count);
}

}  // namespace sim
