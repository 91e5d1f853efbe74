#include "MotorModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "RobotGeometry.h"

namespace sim {

namespace {
constexpr double TWO_PI = 2.0 * robotGeometry::PI;
// Closer than this to its final speed a wheel is taken to be there, so that a run at constant
// duty becomes steady (and cheap to simulate) instead of creeping closer for ever.
constexpr double SETTLED_RAD_S = 1e-6;

double sign_of(double value) {
    return value > 0 ? 1.0 : (value < 0 ? -1.0 : 0.0);
}
}  // namespace

MotorModel::MotorModel(const MotorParameters& parameters_in, int window_samples, int sample_steps,
                       uint64_t encoder_seed)
    : parameters(parameters_in),
      encoder(parameters_in.backlash_ticks, parameters_in.miscount_rate, encoder_seed),
      sample_every_steps(sample_steps),
      samples(static_cast<size_t>(window_samples) + 1, 0) {
    // The friction costs start_duty of the drive, so the motor without it would run faster
    // than the free speed by that share; free speed is what a real motor shows at full duty.
    no_load_speed = parameters.free_speed_rad_s / (1.0 - parameters.start_duty);
    friction_deceleration = parameters.start_duty * no_load_speed / parameters.time_constant_s;
    fill_samples();
}

void MotorModel::set_inputs(uint16_t duty, uint8_t mode) {
    const double fraction = duty / 65535.0;
    driven = mode == motor_mode::FORWARD || mode == motor_mode::BACKWARD;
    braking = mode == motor_mode::BREAK;
    // What the real firmware does with a drive port in SERVO or NONE is not known; the model
    // leaves the bridge open, as for COAST.
    drive = mode == motor_mode::FORWARD ? fraction : (mode == motor_mode::BACKWARD ? -fraction : 0.0);
    steady = speed == steady_speed();
}

void MotorModel::set_supply(double fraction) {
    if (fraction != supply) {
        supply = fraction;
        steady = speed == steady_speed();
    }
}

double MotorModel::driven_speed() const {
    return drive * supply * no_load_speed;
}

double MotorModel::steady_speed() const {
    if (held || !driven) {
        return 0.0;
    }
    const double target = driven_speed();
    const double friction_loss = friction_deceleration * parameters.time_constant_s;
    if (std::fabs(target) <= friction_loss) {
        return 0.0;
    }
    return target - sign_of(target) * friction_loss;
}

void MotorModel::step() {
    if (steady) {
        run_steady(1);
        return;
    }
    const double old_speed = speed;
    double motor = 0.0;
    double friction = parameters.coast_deceleration_rad_s2;
    if (driven) {
        motor = (driven_speed() - speed) / parameters.time_constant_s;
        friction = friction_deceleration;
    } else if (braking) {
        motor = -speed / parameters.brake_time_constant_s;
    }

    if (speed == 0.0) {
        // Standing still, the gearbox holds until the motor overcomes its friction.
        if (std::fabs(motor) > friction) {
            speed = (motor - sign_of(motor) * friction) * STEP_S;
        }
    } else {
        const double next = speed + (motor - sign_of(speed) * friction) * STEP_S;
        // Friction can stop a wheel but never turn it round; a reversal starts from rest.
        speed = sign_of(next) == sign_of(speed) ? next : 0.0;
    }

    const double target = steady_speed();
    if (std::fabs(speed - target) < SETTLED_RAD_S) {
        speed = target;
    }
    steady = speed == target;
    add_turn(0.5 * (old_speed + speed) * STEP_S);
}

double MotorModel::drive_acceleration() const {
    if (held) {
        return 0.0;
    }
    if (driven) {
        return (driven_speed() - speed) / parameters.time_constant_s;
    }
    if (braking) {
        return -speed / parameters.brake_time_constant_s;
    }
    return 0.0;
}

double MotorModel::drag_deceleration() const {
    return driven ? friction_deceleration : parameters.coast_deceleration_rad_s2;
}

bool MotorModel::starts_from_rest() const {
    return !held && driven && std::fabs(driven_speed()) / parameters.time_constant_s > friction_deceleration;
}

void MotorModel::take_speed(double new_speed_rad_s) {
    const double old_speed = speed;
    speed = held ? 0.0 : new_speed_rad_s;
    steady = false;
    add_turn(0.5 * (old_speed + speed) * STEP_S);
}

void MotorModel::run_steady(int64_t steps) {
    if (speed != 0.0) {
        add_turn(speed * static_cast<double>(steps) * STEP_S);
    }
}

void MotorModel::add_turn(double turn_rad) {
    const double turn_ticks = turn_rad * parameters.ticks_per_turn / TWO_PI;
    tick_fraction += turn_ticks;
    const double whole = std::floor(tick_fraction);
    tick_fraction -= whole;
    // Unsigned arithmetic wraps like the board's counter; the register shows it as signed.
    ticks += static_cast<uint32_t>(static_cast<int64_t>(whole));
    counted += static_cast<uint32_t>(encoder.turn(turn_ticks));
}

void MotorModel::sample_count() {
    newest_sample = (newest_sample + 1) % static_cast<int>(samples.size());
    samples[newest_sample] = counted;
}

void MotorModel::fill_samples() {
    std::fill(samples.begin(), samples.end(), counted);
}

int16_t MotorModel::measured_velocity() const {
    const int oldest = (newest_sample + 1) % static_cast<int>(samples.size());
    // The difference of two wrapped counts is right as long as the window sees less than
    // 2^31 ticks, which no wheel comes near.
    const auto change = static_cast<int32_t>(samples[newest_sample] - samples[oldest]);
    const double window_s = static_cast<double>(samples.size() - 1) * sample_every_steps * STEP_S;
    const double ticks_per_s = std::round(change / window_s);
    if (ticks_per_s >= std::numeric_limits<int16_t>::max()) {
        return std::numeric_limits<int16_t>::max();
    }
    if (ticks_per_s <= std::numeric_limits<int16_t>::min()) {
        return std::numeric_limits<int16_t>::min();
    }
    return static_cast<int16_t>(ticks_per_s);
}

void MotorModel::set_count(int32_t count) {
    ticks = static_cast<uint32_t>(count);
    tick_fraction = 0.0;
    counted = ticks;
    encoder.preset();
    // A preset is no motion: the speed measurement starts again from the new count.
    fill_samples();
}

void MotorModel::hold(bool hold_wheel) {
    held = hold_wheel;
    if (held) {
        speed = 0.0;
    }
    steady = speed == steady_speed();
}

void MotorModel::reset_count() {
    set_count(0);
}

}  // namespace sim
