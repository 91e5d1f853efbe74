#include "RobotModel.h"

#include <algorithm>
#include <cmath>

#include "Arena.h"

namespace sim {

namespace {
using robotGeometry::PI;
constexpr auto STEP = std::chrono::microseconds(500);
static_assert(STEP.count() == 500 && MotorModel::STEP_S == 0.0005, "the clock grid and the motor step agree");

// The IR receivers are sampled every 2 ms; each sample draws its own noise.
constexpr int IR_SAMPLE_STEPS = 4;
// Any fixed value: the noise only has to be the same on every run.
constexpr uint64_t IR_NOISE_SEED = 0x6b6f7276616e65ULL;
constexpr std::array<int, 2> PORTS_OF_WHEELS{RobotModel::LEFT_WHEEL_PORT, RobotModel::RIGHT_WHEEL_PORT};

uint64_t mix(uint64_t value) {
    // splitmix64's finaliser: cheap, and every input bit reaches every output bit.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}
}  // namespace

namespace {
MotorModel motor_of(const MotorParameters& parameters, const RobotDescription& description) {
    return MotorModel(parameters, description.velocity_window_samples(), description.velocity_sample_steps());
}
}  // namespace

RobotModel::RobotModel() : RobotModel(RobotDescription{}) {}

RobotModel::RobotModel(const MotorParameters& motor_parameters)
    : RobotModel(RobotDescription::with_identical_wheels(motor_parameters)) {}

RobotModel::RobotModel(const RobotDescription& description_in)
    : description(description_in),
      motors{motor_of(description.right_motor, description), motor_of(description.auxiliary_motor, description),
             motor_of(description.auxiliary_motor, description), motor_of(description.left_motor, description)},
      drive_train(description),
      // A gap is fast-forwarded only up to two measurement windows before its end; the rest
      // runs step by step so that the speed register and the IR samples are those of a real run.
      fine_tail_steps(2 * description.velocity_window_samples() * description.velocity_sample_steps()) {
    static_assert(RIGHT_WHEEL_PORT == 0 && LEFT_WHEEL_PORT == 3, "the motors above are listed by port");
}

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
        if (remaining > fine_tail_steps && drive_wheels_at_rest() && auxiliaries_steady()) {
            if (all_at_rest()) {
                // Nothing turns: the whole gap is one jump, and the measurement window
                // holds the same count throughout.
                for (auto& motor : motors) {
                    motor.fill_samples();
                }
                steps_done = target;
                break;
            }
            // Only ports 1 and 2 turn, at their final speed; the samples go stale, and the
            // fine tail of the gap refills them.
            const int64_t steps = remaining - fine_tail_steps;
            for (int port : {1, 2}) {
                motors[port].run_steady(steps);
            }
            steps_done += steps;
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
    for (int port : {1, 2}) {
        motors[port].step();
    }
    if (drive_wheels_lifted) {
        motors[LEFT_WHEEL_PORT].step();
        motors[RIGHT_WHEEL_PORT].step();
    } else {
        drive_train.step(motors[LEFT_WHEEL_PORT], motors[RIGHT_WHEEL_PORT], pose);
    }
    ++steps_done;
    if (steps_done % description.velocity_sample_steps() == 0) {
        for (auto& motor : motors) {
            motor.sample_count();
        }
    }
}

bool RobotModel::drive_wheels_at_rest() const {
    if (!drive_wheels_lifted) {
        return drive_train.at_rest(motors[LEFT_WHEEL_PORT], motors[RIGHT_WHEEL_PORT]);
    }
    return std::all_of(PORTS_OF_WHEELS.begin(), PORTS_OF_WHEELS.end(),
                       [this](int port) { return motors[port].speed_rad_s() == 0.0 && motors[port].is_steady(); });
}

bool RobotModel::auxiliaries_steady() const {
    return motors[1].is_steady() && motors[2].is_steady();
}

bool RobotModel::all_at_rest() const {
    return std::all_of(motors.begin(), motors.end(),
                       [](const MotorModel& motor) { return motor.speed_rad_s() == 0.0; }) &&
           auxiliaries_steady();
}

uint16_t RobotModel::ir_reading(int sensor) const {
    const IrDescription& ir = description.ir;
    double reading = ir.ambient;
    // Dark, or nothing within range: the receiver's noise is all there is.
    double noise_amplitude = ir.noise_far;
    if (emitters_on[sensor]) {
        const double direction = pose.heading_rad + IR_SENSOR_ANGLES_RAD[sensor];
        const double x = pose.x_m + description.body.radius_m * std::cos(direction);
        const double y = pose.y_m + description.body.radius_m * std::sin(direction);
        const double distance = Arena::distance_to_wall(x, y, direction);
        reading += ir.crosstalk;
        if (distance < ir.range_m) {
            const double falloff = ir.falloff_m / (ir.falloff_m + distance);
            // The reflection fades out towards the end of the range instead of ending at a step.
            const double fade = 1.0 - (distance / ir.range_m) * (distance / ir.range_m);
            reading += ir.peak * falloff * falloff * fade;
            noise_amplitude = ir.noise_near + (ir.noise_far - ir.noise_near) * distance / ir.range_m;
        }
    }
    // The same noise on every run: a fixed seed, drawn anew for every sample and sensor.
    const uint64_t sample = static_cast<uint64_t>(steps_done / IR_SAMPLE_STEPS);
    const uint64_t noise = mix(IR_NOISE_SEED ^ (sample * IR_SENSOR_COUNT + static_cast<uint64_t>(sensor)));
    const double unit = static_cast<double>(noise >> 11) / 9007199254740992.0;  // 0 .. 1
    reading += std::round((2.0 * unit - 1.0) * noise_amplitude);
    return static_cast<uint16_t>(std::clamp(std::lround(reading), 0L, 65535L));
}

Pose RobotModel::true_pose() const {
    return pose;
}

void RobotModel::set_pose(const Pose& new_pose) {
    pose = new_pose;
    pose.heading_rad = std::remainder(pose.heading_rad, 2.0 * PI);
    Arena::keep_inside(pose.x_m, pose.y_m, description.body.radius_m);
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

void RobotModel::lift_drive_wheels(bool lifted) {
    drive_wheels_lifted = lifted;
}

}  // namespace sim
