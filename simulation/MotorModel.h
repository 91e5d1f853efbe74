#pragma once

#include <array>
#include <cstdint>

#include "RobotGeometry.h"

namespace sim {

/// Output modes as the board's PWM control registers hold them (the daemon's Motors::Mode).
namespace motor_mode {
constexpr uint8_t COAST = 0;
constexpr uint8_t FORWARD = 1;
constexpr uint8_t BACKWARD = 2;
constexpr uint8_t BREAK = 3;
constexpr uint8_t SERVO = 4;
constexpr uint8_t NONE = 5;
}  // namespace motor_mode

/// The numbers behind one small DC gear motor with its encoder. The defaults describe the
/// robot's drive motors; tests build faster or slower motors from them.
struct MotorParameters {
    /// Wheel speed at full duty with no load. Small 6 V gear motors of this wheel size
    /// turn at about 190 rpm, which is 20 rad/s (0.71 m/s on a 0.071 m wheel).
    double free_speed_rad_s = 20.0;
    /// How fast a driven motor follows a change of duty (63 % of the step). Rotor, gearbox
    /// and wheel inertia against the winding's back-EMF damping give some tens of ms.
    double time_constant_s = 0.04;
    /// Fraction of full duty the gearbox friction holds at rest: below it the motor hums and
    /// does not turn. 4 % keeps 1-3 % still while 7.5 % clearly starts the wheel.
    double start_duty = 0.04;
    /// Deceleration of a coasting wheel. With the bridge open nothing drives the gear train
    /// from the motor side and the robot's own weight back-drives a high-ratio gearbox, which
    /// resists that far more: from free speed the wheel stops in 40 ms.
    double coast_deceleration_rad_s2 = 500.0;
    /// A shorted winding (BREAK) adds back-EMF damping this fast on top of the coasting drag,
    /// so a braked wheel stops in about 16 ms from free speed.
    double brake_time_constant_s = 0.01;
    /// Quadrature edges per wheel turn, motor encoder times gear ratio.
    double ticks_per_turn = robotGeometry::TICKS_PER_TURN;
};

/// One motor port: the wheel's angular speed under the duty and mode of its registers, and the
/// encoder count and speed measurement the board keeps for it. Positive speed is the direction
/// FORWARD drives, in which the count rises.
class MotorModel {
public:
    /// The board measures speed as the count change over this many samples...
    static constexpr int VELOCITY_WINDOW_SAMPLES = 10;
    /// ...taken every this many sub-steps of the model (2 ms at 0.5 ms sub-steps), so the
    /// window spans 20 ms: 50 ticks/s resolution and about 10 ms lag.
    static constexpr int VELOCITY_SAMPLE_STEPS = 4;

    /// Length of one integration step: an eightieth of the time constant, so the explicit
    /// integration stays within a percent of the exact response.
    static constexpr double STEP_S = 0.0005;

    explicit MotorModel(const MotorParameters& parameters = MotorParameters{});

    /// Takes the register inputs that hold for the coming steps; `duty` 0 .. 65535.
    void set_inputs(uint16_t duty, uint8_t mode);
    /// Advances the wheel by one step of STEP_S.
    void step();
    /// Advances `steps` steps at the present speed; only valid while `is_steady()`.
    void run_steady(int64_t steps);
    /// True while the speed can no longer change under the present inputs.
    bool is_steady() const { return steady; }

    /// Records the count for the speed measurement; call every VELOCITY_SAMPLE_STEPS steps.
    void sample_count();
    /// Refills the measurement window with the present count (a wheel at rest for a while).
    void fill_samples();
    /// The board's speed register: ticks per second over the window, saturated to 16 bits.
    int16_t measured_velocity() const;

    double speed_rad_s() const { return speed; }
    int32_t count() const { return static_cast<int32_t>(ticks); }
    void set_count(int32_t count);
    void hold(bool held);
    bool is_held() const { return held; }
    /// Wheel turn since the last call, radians; what the body moves on.
    double take_turn_rad();
    /// Power-on: count and measurement to zero; the wheel itself keeps turning.
    void reset_count();

private:
    double steady_speed() const;
    void add_turn(double turn_rad);

    MotorParameters parameters;
    double no_load_speed;          // free speed with the friction taken out
    double friction_deceleration;  // the gearbox's drag while driven
    double speed = 0.0;
    bool steady = true;
    bool held = false;
    double drive = 0.0;  // signed duty fraction, -1 .. 1
    bool driven = false;
    bool braking = false;

    uint32_t ticks = 0;            // wraps like the board's 32-bit counter
    double tick_fraction = 0.0;    // the part of a tick turned but not yet counted
    double turn_not_taken = 0.0;
    std::array<uint32_t, VELOCITY_WINDOW_SAMPLES + 1> samples{};
    int newest_sample = 0;
};

}  // namespace sim
