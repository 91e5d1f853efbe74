#pragma once

#include <cstdint>
#include <vector>

#include "EncoderModel.h"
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
/// robot's drive motors with their wheels off the floor; the body they carry on the floor
/// comes from the robot's description (RobotDescription), so the same motors can be tried
/// under a lighter or heavier robot.
struct MotorParameters {
    /// Wheel speed at full duty with no load. Small 6 V gear motors of this wheel size turn at
    /// about 190 rpm, which is 20 rad/s (0.71 m/s on a 0.071 m wheel). A guess: the tuning
    /// routines step to 30 and 40 rad/s, so either the real motor is faster or those steps
    /// only show saturation. Measure it at full duty.
    double free_speed_rad_s = 20.0;
    /// How fast the wheel, off the floor, follows a change of duty (63 % of the step): rotor,
    /// gearbox and wheel against the winding's back-EMF damping. 5.5 ms gives the default
    /// robot a response of 40 ms on the floor. A guess: log the counts after a duty step.
    double time_constant_s = 0.0055;
    /// Fraction of full duty the gearbox friction holds at rest: below it the motor hums and
    /// does not turn. 4 % keeps 1-3 % still while 7.5 % clearly starts the wheel.
    double start_duty = 0.04;
    /// Deceleration of the coasting wheel off the floor: the back-driven gearbox. On the
    /// floor, with the body's share and the tyres' rolling resistance, the default robot
    /// coasts at 100 rad/s^2 (3.6 m/s^2 at the tyre, within the 6.3 m/s^2 the grip allows) and
    /// rolls on some 70 mm from full speed. A guess: coast from a known speed and count.
    double coast_deceleration_rad_s2 = 700.0;
    /// A shorted winding (BREAK) adds back-EMF damping this fast on top of the coasting drag;
    /// on the floor that is far more than the tyres' grip, so a braked drive wheel skids.
    double brake_time_constant_s = 0.0014;
    /// Inertia of rotor, gear train and wheel as the wheel's axle feels it: what spins up on
    /// its own when the tyre slips. A rotor of a few 1e-8 kg m^2 behind a 63:1 gearbox gives
    /// about 1e-4. A guess.
    double rotor_inertia_kg_m2 = 1e-4;
    /// Quadrature edges per wheel turn, motor encoder times gear ratio.
    double ticks_per_turn = robotGeometry::TICKS_PER_TURN;
    /// The gearbox's play as the encoder sees it: where the wheel changes direction, this many
    /// ticks of its travel go uncounted (EncoderModel). 0 here, an exact encoder; the robot's
    /// drive motors have some (RobotDescription).
    double backlash_ticks = 0.0;
    /// Share of the encoder's edges it misses or counts twice, each as likely. 0 here, as above.
    double miscount_rate = 0.0;
};

/// One motor port: the wheel's angular speed under the duty and mode of its registers, and the
/// encoder count and speed measurement the board keeps for it. Positive speed is the direction
/// FORWARD drives, in which the count rises. The count and the speed measurement are the
/// encoder's (backlash and miscounts, EncoderModel); `wheel_count` is what the wheel truly turned.
class MotorModel {
public:
    /// Length of one integration step: an eightieth of the time constant, so the explicit
    /// integration stays within a percent of the exact response.
    static constexpr double STEP_S = 0.0005;

    /// The board measures speed as the count change over `window_samples` samples taken
    /// every `sample_steps` steps; the encoder's miscounts are drawn from `encoder_seed`.
    explicit MotorModel(const MotorParameters& parameters = MotorParameters{}, int window_samples = 10,
                        int sample_steps = 4, uint64_t encoder_seed = 0);

    /// Takes the register inputs that hold for the coming steps; `duty` 0 .. 65535.
    void set_inputs(uint16_t duty, uint8_t mode);
    /// Advances the wheel by one step of STEP_S.
    void step();
    /// Advances `steps` steps at the present speed; only valid while `is_steady()`.
    void run_steady(int64_t steps);
    /// True while the speed can no longer change under the present inputs.
    bool is_steady() const { return steady; }
    /// The battery's voltage as a share of a full one: what full duty drives the motor with.
    void set_supply(double fraction);

    // A drive wheel on the floor moves with the body; its speed is worked out there from these.
    /// What the motor does to the wheel's speed at this speed, rad/s^2 on the floor (duty
    /// against back-EMF, or the shorted winding while braking); 0 while held.
    double drive_acceleration() const;
    /// The most the gearbox's and the tyres' drag can take off the speed, rad/s^2 on the floor.
    double drag_deceleration() const;
    /// True if the motor's drive at rest is more than the drag: the wheel would start.
    bool starts_from_rest() const;
    /// Takes the wheel's new speed after one step of STEP_S and counts the turn.
    void take_speed(double new_speed_rad_s);

    /// Records the count for the speed measurement; call every sample period.
    void sample_count();
    /// Refills the measurement window with the present count (a wheel at rest for a while).
    void fill_samples();
    /// The board's speed register: ticks per second over the window, saturated to 16 bits.
    int16_t measured_velocity() const;

    double speed_rad_s() const { return speed; }
    /// The encoder's count, as the board reads it.
    int32_t count() const { return static_cast<int32_t>(counted); }
    /// Whole ticks the wheel has truly turned.
    int32_t wheel_count() const { return static_cast<int32_t>(ticks); }
    /// Presets both counts.
    void set_count(int32_t count);
    const EncoderModel& encoder_model() const { return encoder; }
    void hold(bool held);
    bool is_held() const { return held; }
    /// Power-on: count and measurement to zero; the wheel itself keeps turning.
    void reset_count();

private:
    double steady_speed() const;
    /// The speed the present duty and supply would reach without friction.
    double driven_speed() const;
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
    double supply = 1.0;

    uint32_t ticks = 0;          // the wheel's own; wraps like the board's 32-bit counter
    double tick_fraction = 0.0;  // the part of a tick turned but not yet counted
    EncoderModel encoder;
    uint32_t counted = 0;  // the encoder's count, wrapping as `ticks`
    int sample_every_steps;
    std::vector<uint32_t> samples;  // window + 1 counts
    int newest_sample = 0;
};

}  // namespace sim
