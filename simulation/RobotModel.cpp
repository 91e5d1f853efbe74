#include "RobotModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "SeededNoise.h"

namespace sim {

namespace {
using robotGeometry::PI;
using seeded::normal_noise;
using seeded::unit_noise;
constexpr auto STEP = std::chrono::microseconds(500);
static_assert(STEP.count() == 500 && MotorModel::STEP_S == 0.0005, "the clock grid and the motor step agree");

// The IR receivers are sampled every 2 ms; each sample draws its own noise.
constexpr int IR_SAMPLE_STEPS = 4;
// Any fixed value: the noise only has to be the same on every run.
constexpr uint64_t IR_NOISE_SEED = 0x6b6f7276616e65ULL;
// Each motor's encoder draws its miscounts from a seed of its own.
constexpr uint64_t ENCODER_NOISE_SEED = 0x656e636f646572ULL;
constexpr double STEPS_PER_HOUR = 3600.0 / MotorModel::STEP_S;
constexpr std::array<int, 2> PORTS_OF_WHEELS{RobotModel::LEFT_WHEEL_PORT, RobotModel::RIGHT_WHEEL_PORT};

}  // namespace

namespace {
MotorModel motor_of(const MotorParameters& parameters, const RobotDescription& description, int motor) {
    return MotorModel(parameters, description.velocity_window_samples(), description.velocity_sample_steps(),
                      seeded::mix(ENCODER_NOISE_SEED ^ static_cast<uint64_t>(motor)));
}
}  // namespace

RobotModel::RobotModel() : RobotModel(RobotDescription{}) {}

RobotModel::RobotModel(const MotorParameters& motor_parameters)
    : RobotModel(RobotDescription::with_identical_wheels(motor_parameters)) {}

RobotModel::RobotModel(const RobotDescription& description_in, const World& world_in)
    : description(description_in),
      motors{motor_of(description.right_motor, description, 0), motor_of(description.auxiliary_motor, description, 1),
             motor_of(description.auxiliary_motor, description, 2), motor_of(description.left_motor, description, 3)},
      floor(world_in),
      drive_train(description),
      // A gap is fast-forwarded only up to two measurement windows before its end; the rest
      // runs step by step so that the speed register and the IR samples are those of a real run.
      fine_tail_steps(2 * description.velocity_window_samples() * description.velocity_sample_steps()),
      robot_faults(description.faults) {
    static_assert(RIGHT_WHEEL_PORT == 0 && LEFT_WHEEL_PORT == 3, "the motors above are listed by port");
    apply_holds();
    set_pose(floor.start);
}

void RobotModel::set_world(const World& world) {
    floor = world;
    set_pose(floor.start);
}

void RobotModel::power_on(RegisterFile& registers) {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        write_u16(registers, reg::MOTOR_PWM_H + 2 * port, 0);
        registers[reg::PWM_CTRL + port] = motor_mode::COAST;
        // A wheel still turning at the reset keeps turning and coasts down; only the count
        // and its speed measurement start again from zero.
        motors[port].reset_count();
        port_counts[port] = 0;
        counted_motor_ticks[port] = 0;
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
    count_edges();
    write_outputs(registers);
}

int RobotModel::motor_on_port(int port) const {
    if (robot_faults.drive_ports_swapped && (port == LEFT_WHEEL_PORT || port == RIGHT_WHEEL_PORT)) {
        return port == LEFT_WHEEL_PORT ? RIGHT_WHEEL_PORT : LEFT_WHEEL_PORT;
    }
    return port;
}

void RobotModel::apply_holds() {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        motors[motor_on_port(port)].hold(stalled_ports[port] || robot_faults.ports[port].wheel_jammed);
    }
}

void RobotModel::count_edges() {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        const int motor = motor_on_port(port);
        const int32_t ticks = motors[motor].count();
        // The difference of two wrapped counts, as the board's counter sees the edges.
        const uint32_t edges = static_cast<uint32_t>(ticks) - static_cast<uint32_t>(counted_motor_ticks[motor]);
        counted_motor_ticks[motor] = ticks;
        const PortFaults& fault = robot_faults.ports[port];
        if (fault.encoder_dead) {
            continue;
        }
        port_counts[port] += fault.encoder_reversed ? 0u - edges : edges;
    }
}

void RobotModel::set_faults(const RobotFaults& faults) {
    count_edges();
    robot_faults = faults;
    apply_holds();
}

void RobotModel::read_inputs(const RegisterFile& registers) {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        uint8_t mode = registers[reg::PWM_CTRL + port];
        if (robot_faults.ports[port].motor_reversed) {
            // The bridge drives the leads as the mode says; swapped leads turn the motor back.
            if (mode == motor_mode::FORWARD) {
                mode = motor_mode::BACKWARD;
            } else if (mode == motor_mode::BACKWARD) {
                mode = motor_mode::FORWARD;
            }
        }
        motors[motor_on_port(port)].set_inputs(read_u16(registers, reg::MOTOR_PWM_H + 2 * port), mode);
    }
    for (int sensor = 0; sensor < IR_SENSOR_COUNT; ++sensor) {
        // Any value but 1 leaves an emitter dark; what the firmware makes of other values is
        // not known.
        emitters_on[sensor] = registers[reg::IR_LED + sensor] == 1;
    }
}

void RobotModel::write_outputs(RegisterFile& registers) const {
    for (int port = 0; port < MOTOR_COUNT; ++port) {
        write_i32(registers, reg::MOTOR_POS_B3 + 4 * port, static_cast<int32_t>(port_counts[port]));
        const PortFaults& fault = robot_faults.ports[port];
        int32_t velocity = motors[motor_on_port(port)].measured_velocity();
        if (fault.encoder_dead) {
            velocity = 0;
        } else if (fault.encoder_reversed) {
            // -(-32768) does not fit the register; it saturates as the board's own measurement does.
            velocity = std::min<int32_t>(-velocity, std::numeric_limits<int16_t>::max());
        }
        write_u16(registers, reg::MOTOR_VEL_H + 2 * port, static_cast<uint16_t>(static_cast<int16_t>(velocity)));
    }
    for (int sensor = 0; sensor < IR_SENSOR_COUNT; ++sensor) {
        write_u16(registers, reg::IR_H + 2 * sensor, ir_reading(sensor));
    }
}

void RobotModel::fine_step() {
    if (description.battery.sag_per_hour > 0.0) {
        const double hours = static_cast<double>(steps_done) / STEPS_PER_HOUR;
        const double supply = std::max(0.0, 1.0 - description.battery.sag_per_hour * hours);
        for (auto& motor : motors) {
            motor.set_supply(supply);
        }
    }
    for (int port : {1, 2}) {
        motors[port].step();
    }
    if (drive_wheels_lifted) {
        motors[LEFT_WHEEL_PORT].step();
        motors[RIGHT_WHEEL_PORT].step();
    } else {
        drive_train.step(motors[LEFT_WHEEL_PORT], motors[RIGHT_WHEEL_PORT], pose, floor);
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
    // Under a sagging battery a turning motor slows on with the supply, step by step.
    const bool sagging = description.battery.sag_per_hour > 0.0;
    if (sagging && (motors[1].speed_rad_s() != 0.0 || motors[2].speed_rad_s() != 0.0)) {
        return false;
    }
    return motors[1].is_steady() && motors[2].is_steady();
}

bool RobotModel::all_at_rest() const {
    return std::all_of(motors.begin(), motors.end(),
                       [](const MotorModel& motor) { return motor.speed_rad_s() == 0.0; }) &&
           auxiliaries_steady();
}

uint64_t RobotModel::sample_key(int sensor) const {
    // The same noise on every run: a fixed seed, drawn anew for every sample and sensor.
    const uint64_t sample = static_cast<uint64_t>(steps_done / IR_SAMPLE_STEPS);
    return IR_NOISE_SEED ^ (sample * IR_SENSOR_COUNT + static_cast<uint64_t>(sensor));
}

uint16_t RobotModel::ir_reading(int sensor) const {
    const IrDescription& ir = description.ir;
    double reading = floor.ambient.value_or(ir.ambient);
    // Dark, or nothing within range: the receiver's noise is all there is.
    double noise_amplitude = ir.noise_far;
    if (emitters_on[sensor]) {
        const double direction = pose.heading_rad + IR_SENSOR_ANGLES_RAD[sensor];
        const double x = pose.x_m + description.body.radius_m * std::cos(direction);
        const double y = pose.y_m + description.body.radius_m * std::sin(direction);
        const auto hit = floor.cast(x, y, direction, ir.range_m);
        reading += ir.crosstalk;
        if (hit) {
            const double distance = hit->distance_m;
            const double falloff = ir.falloff_m / (ir.falloff_m + distance);
            // The reflection fades out towards the end of the range instead of ending at a step.
            const double fade = 1.0 - (distance / ir.range_m) * (distance / ir.range_m);
            const double reflected =
                ir.peak * falloff * falloff * fade * std::pow(hit->incidence_cos, ir.incidence_exponent);
            reading += reflected * (1.0 + ir.noise_fraction * normal_noise(sample_key(sensor)));
            noise_amplitude = ir.noise_near + (ir.noise_far - ir.noise_near) * distance / ir.range_m;
        }
    }
    reading += std::round((2.0 * unit_noise(sample_key(sensor)) - 1.0) * noise_amplitude);
    return static_cast<uint16_t>(std::clamp(std::lround(reading), 0L, 65535L));
}

Pose RobotModel::true_pose() const {
    return pose;
}

void RobotModel::set_pose(const Pose& new_pose) {
    pose = new_pose;
    pose.heading_rad = std::remainder(pose.heading_rad, 2.0 * PI);
    floor.push_out(pose.x_m, pose.y_m, description.body.radius_m);
}

MotorState RobotModel::motor_state(int port, const RegisterFile& registers) const {
    const MotorModel& motor = motors.at(static_cast<size_t>(motor_on_port(port)));
    MotorState state;
    state.duty = read_u16(registers, reg::MOTOR_PWM_H + 2 * port);
    state.mode = registers[reg::PWM_CTRL + port];
    state.wheel_speed_rad_s = motor.speed_rad_s();
    state.count = static_cast<int32_t>(port_counts[port]);
    state.wheel_count = motor.wheel_count();
    state.stalled = motor.is_held();
    return state;
}

void RobotModel::stall_wheel(int port, bool stalled) {
    stalled_ports.at(static_cast<size_t>(port)) = stalled;
    apply_holds();
}

void RobotModel::set_count(int port, int32_t count) {
    const int motor = motor_on_port(port);
    motors.at(static_cast<size_t>(motor)).set_count(count);
    port_counts.at(static_cast<size_t>(port)) = static_cast<uint32_t>(count);
    counted_motor_ticks[motor] = count;
}

void RobotModel::lift_drive_wheels(bool lifted) {
    drive_wheels_lifted = lifted;
}

}  // namespace sim
