#pragma once

#include "MotorModel.h"
#include "RobotDescription.h"

#include <vector>

namespace sim {

/// The robot's true position on the arena floor: metres and radians (left turn positive).
struct Pose {
    double x_m = 0.0;
    double y_m = 0.0;
    double heading_rad = 0.0;
};

/// The two drive wheels and the body they carry, coupled through the tyres.
///
/// Each wheel is driven by its motor and held back by its gearbox and the tyres' rolling
/// drag; the body has the robot's mass and moment of inertia. Where a tyre meets the floor
/// it grips (the wheel's rim and the floor under it move together) as long as the force
/// needed stays within the grip; beyond it the tyre slips with the grip's force, so the
/// encoder counts a wheel that turns further than the body moves. The caster behind the axle
/// drags against its own motion over the floor, which on the spot is sideways. Each step solves the
/// frictions as bounded impulses, which stays stable at any stiffness and ends in a true rest.
struct World;
struct Contact;

class DriveTrain {
public:
    explicit DriveTrain(const RobotDescription& description);

    /// One step of MotorModel::STEP_S: the wheels' new speeds go to the motors, the body's
    /// travel to `pose`. `left` counts up going forward, `right` (mirrored) down.
    /// The body cannot enter the walls and obstacles of `world`.
    void step(MotorModel& left, MotorModel& right, Pose& pose, const World& world);
    /// True while nothing moves and neither motor can start its wheel.
    bool at_rest(const MotorModel& left, const MotorModel& right) const;

private:
    struct Wheel {
        double radius_m;
        double inertia;          // rotor, gears and wheel at the axle, kg m^2
        double rolling_drag_nm;  // the tyre's rolling resistance as a torque at the axle
        double grip_n;           // the most force the tyre passes before it slips
        double side;             // -1 left, +1 right: where it sits across the track
    };

    void apply_drag(Wheel& wheel, double& forward_speed, double limit, double& taken);
    void apply_grip(const Wheel& wheel, double& forward_speed, double& taken, bool held);
    void apply_contact(const Contact& contact, double heading_rad, double& taken);
    void apply_caster(double taken[2]);
    void move(Pose& pose, double old_speed, double old_yaw_rate, const World& world);

    Wheel wheels[2];
    double mass_kg;
    double moment_of_inertia;
    double half_track_m;
    double body_radius_m;
    double caster_offset_m;
    double caster_drag_n;
    double speed = 0.0;     // of the body's centre along its heading, m/s
    double yaw_rate = 0.0;  // rad/s, left positive
};

}  // namespace sim
