#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "MotorModel.h"
#include "RobotGeometry.h"

namespace sim {

/// Wheel geometry of one drive wheel.
struct WheelDescription {
    double diameter_m = robotGeometry::WHEEL_DIAMETER_M;
};

/// The chassis that the two drive wheels carry.
struct BodyDescription {
    /// Distance between the two drive wheels' contact lines. Where across its width a tyre
    /// bears on the floor is not where the drawing says: 1 % wider than the daemon counts
    /// with, so its turns come out 1 % short. A guess.
    double track_width_m = 0.1414;
    /// The chassis as a disc: the track plus the tyres' width; the IR sensors sit on its rim.
    double radius_m = 0.09;
    /// Pi, co-processor board, four motors, battery pack and a plastic chassis: about 1 kg.
    /// A guess: weigh the robot.
    double mass_kg = 1.0;
    /// A uniform disc of the body's radius: m r^2 / 2. The battery and motors sit near the
    /// middle, so the real value is likely somewhat smaller. A guess.
    double moment_of_inertia_kg_m2 = 0.00405;
    /// Tyre-floor friction coefficient: rubber on a hard indoor floor is 0.6 to 1.0. A guess;
    /// a carpet or a dusty floor is lower.
    double grip = 0.8;
    /// Share of the weight on the two drive wheels; a caster carries the rest. A guess.
    double drive_wheel_load_share = 0.8;
    /// Rolling resistance of the tyres as a share of the load they carry: 1-3 % for rubber
    /// on a hard floor. A guess.
    double rolling_resistance = 0.02;
};

/// The swivel caster: it carries the share of the weight the drive wheels do not
/// (1 - body.drive_wheel_load_share).
struct CasterDescription {
    /// How far behind the drive wheels' axle the caster meets the floor. Turning on the spot
    /// drags it sideways round the axle's middle; at 0 it only resists driving. A guess: a
    /// caster near the back of the 0.09 m disc.
    double offset_m = 0.06;
    /// Its resistance as a share of the load it carries: rolling resistance of a small hard
    /// wheel plus the friction of its swivel. A guess.
    double drag = 0.05;
};

/// The battery that feeds the motors.
struct BatteryDescription {
    /// Share of its voltage the battery loses per hour after power-on (the Pi and the board
    /// draw it down whatever the motors do); full duty then drives the motors with that much
    /// less. Off by default: a run of the simulator is far shorter than a charge.
    double sag_per_hour = 0.0;
};

/// How the board measures a wheel speed: the count change over a window of samples.
struct VelocityRegisterDescription {
    /// A guess at the firmware: ten samples two milliseconds apart (50 ticks/s resolution,
    /// about 10 ms lag). Check the firmware source or measure the register's steps.
    double window_samples = 10;
    double sample_period_s = 0.002;
};

/// The IR emitter/receiver pairs: reading against the distance of the wall ahead of one.
struct IrDescription {
    /// Reading of a wall touching the sensor: near the top of the 16-bit range, never clipped.
    double peak = 60000.0;
    /// Reflected light falls with the square of the distance past about this much.
    double falloff_m = 0.05;
    /// Past this distance the reflection is lost in the receiver's noise; reflective IR
    /// proximity pairs of this kind see a white wall up to 0.3 to 0.8 m. A guess to measure.
    double range_m = 0.5;
    /// What the receivers show from room light alone, emitters off.
    double ambient = 20.0;
    /// What a lit emitter adds with nothing in range: light that reaches its own receiver
    /// inside the housing and off the floor just ahead. A guess.
    double crosstalk = 30.0;
    /// Readings wander by up to this much either way with a wall touching the sensor...
    double noise_near = 3.0;
    /// ...and by up to this much at the end of the range and beyond, where the receiver's
    /// gain is all noise. Both guesses: log readings of a still robot at a few distances.
    double noise_far = 12.0;
    /// The reflected light itself wanders by this share of it (one standard deviation), as a
    /// photodiode's shot noise and the emitter's drift do: reflective pairs read 0.2 to 5 %.
    double noise_fraction = 0.02;
    /// The reflection falls with the cosine of the angle of incidence to this power: 1 for a
    /// matt (Lambertian) surface; more for a glossy one, which sends the light away.
    double incidence_exponent = 1.0;
};

/// Faults of one motor port that a real robot can have: what is wired to the port has them.
struct PortFaults {
    /// The port's count and velocity registers count with the wrong sign (the encoder's two
    /// channels swapped).
    bool encoder_reversed = false;
    /// The port's count and velocity registers never change (an encoder unplugged or without
    /// supply): the count stays where it was, the velocity reads 0.
    bool encoder_dead = false;
    /// The wheel cannot turn, whatever the duty; its count stays still.
    bool wheel_jammed = false;
    /// The motor turns the other way for the duty it is given (its two leads swapped).
    bool motor_reversed = false;

    bool any() const { return encoder_reversed || encoder_dead || wheel_jammed || motor_reversed; }
};

/// Wiring and mechanical faults of the whole robot; none by default.
struct RobotFaults {
    /// Index = port.
    std::array<PortFaults, 4> ports{};
    /// The left and right drive motors, each with its encoder, are plugged into each other's
    /// ports: port 0 drives and counts the left wheel, port 3 the right one.
    bool drive_ports_swapped = false;
};

/// Every physical number of the simulated robot. The defaults are the robot this daemon
/// drives as it really is: a small mismatch between the two drive wheels as any real pair has,
/// wheels and a track a little off the ones the daemon counts with, play and miscounts in the
/// drive encoders and a caster that drags, so that odometry drifts as a real robot's does.
struct RobotDescription {
    /// Port 3 (left wheel), port 0 (right wheel), and ports 1 and 2, which drive no wheel on
    /// the floor. What they drive is not known; they are given the response a drive wheel
    /// has on the floor (40 ms, coasting at 100 rad/s^2, braking in 10 ms).
    MotorParameters left_motor;
    MotorParameters right_motor;
    MotorParameters auxiliary_motor;
    WheelDescription left_wheel;
    WheelDescription right_wheel;
    BodyDescription body;
    CasterDescription caster;
    BatteryDescription battery;
    VelocityRegisterDescription velocity_register;
    IrDescription ir;
    /// Faults of the robot, from the file's `faults` section: each port fault names one port.
    RobotFaults faults;

    /// The defaults described above.
    RobotDescription();
    /// Two identical drive wheels and motors of the given kind (by default with exact
    /// encoders) on the daemon's own wheel size and track: the robot as its odometry takes it
    /// to be. The rest as by default.
    static RobotDescription with_identical_wheels(const MotorParameters& motor = MotorParameters{});

    /// One number of the description as a file names it: `section`.`key`, with its range.
    struct Field {
        std::string section;
        std::string key;
        double minimum;
        double maximum;
        bool whole_number;
        std::function<double&(RobotDescription&)> value;
    };
    /// Every number of the description, in the order a file lists them.
    static const std::vector<Field>& fields();

    /// Empty if every number lies in its range, else "section.key" and what is wrong.
    std::string first_problem() const;
    /// Number of velocity samples in the window and model steps between two samples.
    int velocity_window_samples() const;
    int velocity_sample_steps() const;
};

}  // namespace sim
