#include "DriveTrain.h"

#include <algorithm>
#include <cmath>

#include "RobotGeometry.h"
#include "World.h"

namespace sim {

namespace {
using robotGeometry::PI;
constexpr double GRAVITY_M_S2 = 9.81;
// Rounds of the frictions against each other per step. Each round leaves a wheel a tenth or
// so of its mismatch with the body; six leave less than the encoder could ever show.
constexpr int FRICTION_ROUNDS = 6;
// Slower than this a coasting robot is at rest: a micrometre per second of body speed, and
// wheels turning under a thousandth of a tick per second.
constexpr double REST_SPEED_M_S = 1e-6;
constexpr double REST_YAW_RATE_RAD_S = 1e-5;
constexpr double REST_WHEEL_RAD_S = 1e-6;
// Surfaces this close are taken into account even by a body at rest.
constexpr double CONTACT_MARGIN_M = 1e-3;

// Forward wheel speed from a port's own speed: the right wheel is mounted mirrored.
constexpr double LEFT_PORT_SIGN = 1.0;
constexpr double RIGHT_PORT_SIGN = -1.0;
}  // namespace

DriveTrain::DriveTrain(const RobotDescription& description)
    : mass_kg(description.body.mass_kg),
      moment_of_inertia(description.body.moment_of_inertia_kg_m2),
      half_track_m(description.body.track_width_m / 2.0),
      body_radius_m(description.body.radius_m),
      caster_offset_m(description.caster.offset_m),
      caster_drag_n(description.caster.drag * description.body.mass_kg * GRAVITY_M_S2 *
                    (1.0 - description.body.drive_wheel_load_share)) {
    const double load_n = description.body.mass_kg * GRAVITY_M_S2 * description.body.drive_wheel_load_share / 2.0;
    const MotorParameters* motors[2] = {&description.left_motor, &description.right_motor};
    const double diameters[2] = {description.left_wheel.diameter_m, description.right_wheel.diameter_m};
    for (int i = 0; i < 2; ++i) {
        Wheel& wheel = wheels[i];
        wheel.radius_m = diameters[i] / 2.0;
        wheel.inertia = motors[i]->rotor_inertia_kg_m2;
        wheel.rolling_drag_nm = description.body.rolling_resistance * load_n * wheel.radius_m;
        wheel.grip_n = description.body.grip * load_n;
        wheel.side = i == 0 ? -1.0 : 1.0;
    }
}

void DriveTrain::apply_drag(Wheel& wheel, double& forward_speed, double limit, double& taken) {
    // Drag can stop a wheel, and hold it, but never turn it the other way.
    const double wanted = -wheel.inertia * forward_speed;
    const double total = std::clamp(taken + wanted, -limit, limit);
    forward_speed += (total - taken) / wheel.inertia;
    taken = total;
}

void DriveTrain::apply_grip(const Wheel& wheel, double& forward_speed, double& taken, bool held) {
    const double floor_speed = speed + wheel.side * half_track_m * yaw_rate;
    const double slip = wheel.radius_m * forward_speed - floor_speed;
    // A held wheel does not give way, however hard the body pulls at it.
    const double wheel_share = held ? 0.0 : wheel.radius_m * wheel.radius_m / wheel.inertia;
    const double give = wheel_share + 1.0 / mass_kg + half_track_m * half_track_m / moment_of_inertia;
    const double limit = wheel.grip_n * MotorModel::STEP_S;
    const double total = std::clamp(taken + slip / give, -limit, limit);
    const double impulse = total - taken;  // N s from the floor: backwards on the rim, forwards on the body
    taken = total;
    if (!held) {
        forward_speed -= impulse * wheel.radius_m / wheel.inertia;
    }
    speed += impulse / mass_kg;
    yaw_rate += wheel.side * half_track_m * impulse / moment_of_inertia;
}

void DriveTrain::apply_contact(const Contact& contact, double heading_rad, double& taken) {
    // The tyres hold the body to its heading, and a round body pressed on a surface is pushed
    // along the surface's normal, through its centre: the push slows the body's speed along
    // its heading and leaves its turning alone. It pushes, never pulls, and lets the body close
    // the gap within this step but no further.
    const double approach = -(contact.normal_x * std::cos(heading_rad) + contact.normal_y * std::sin(heading_rad));
    if (std::fabs(approach) < 1e-9) {
        return;
    }
    const double allowed = std::max(contact.gap_m, 0.0) / MotorModel::STEP_S;
    const double excess = speed * approach - allowed;
    const double total = std::max(0.0, taken + excess * mass_kg / (approach * approach));
    speed -= (total - taken) * approach / mass_kg;
    taken = total;
}

void DriveTrain::apply_caster(double taken[2]) {
    // The caster's contact moves with the body: along the heading at the body's speed, and
    // sideways as the body turns about the axle's middle. Its drag opposes that motion, up to
    // its limit; below the limit it holds the contact still, as any friction that stops.
    const double along = speed;
    const double across = -caster_offset_m * yaw_rate;
    if (along == 0.0 && across == 0.0) {
        return;
    }
    // The impulse that would stop the contact: the body's mass along the heading, its moment
    // of inertia about the axle's middle across it.
    const double across_mass = caster_offset_m > 0.0 ? moment_of_inertia / (caster_offset_m * caster_offset_m) : 0.0;
    double total[2] = {taken[0] - mass_kg * along, taken[1] - across_mass * across};
    const double limit = caster_drag_n * MotorModel::STEP_S;
    if (std::hypot(total[0], total[1]) > limit) {
        // Sliding: the whole drag, against the way the contact moves.
        const double moving = std::hypot(along, across);
        total[0] = -limit * along / moving;
        total[1] = -limit * across / moving;
    }
    speed += (total[0] - taken[0]) / mass_kg;
    // The tyres take the sideways push; its turning moment about the axle's middle stays.
    yaw_rate -= caster_offset_m * (total[1] - taken[1]) / moment_of_inertia;
    taken[0] = total[0];
    taken[1] = total[1];
}

void DriveTrain::step(MotorModel& left, MotorModel& right, Pose& pose, const World& world) {
    MotorModel* motors[2] = {&left, &right};
    const double port_signs[2] = {LEFT_PORT_SIGN, RIGHT_PORT_SIGN};
    const double old_speed = speed;
    const double old_yaw_rate = yaw_rate;

    double forward[2];
    double drag_limit[2];
    bool held[2];
    for (int i = 0; i < 2; ++i) {
        const MotorModel& motor = *motors[i];
        held[i] = motor.is_held();
        forward[i] = held[i] ? 0.0 : port_signs[i] * motor.speed_rad_s();
        // The motor's numbers are those of its wheel off the floor: the wheel alone takes the
        // torque first, and the tyre passes on what the body takes.
        if (!held[i]) {
            forward[i] += port_signs[i] * motor.drive_acceleration() * MotorModel::STEP_S;
        }
        const double drag_nm = wheels[i].inertia * motor.drag_deceleration() + wheels[i].rolling_drag_nm;
        drag_limit[i] = drag_nm * MotorModel::STEP_S;
    }

    // What the body could touch within this step, however fast it goes.
    const double reach_m = std::fabs(speed) * MotorModel::STEP_S + CONTACT_MARGIN_M;
    const std::vector<Contact> contacts = world.contacts(pose.x_m, pose.y_m, body_radius_m, reach_m);
    std::vector<double> push_taken(contacts.size(), 0.0);

    double drag_taken[2] = {0.0, 0.0};
    double grip_taken[2] = {0.0, 0.0};
    double caster_taken[2] = {0.0, 0.0};
    for (int round = 0; round < FRICTION_ROUNDS; ++round) {
        apply_caster(caster_taken);
        for (int i = 0; i < 2; ++i) {
            if (!held[i]) {
                apply_drag(wheels[i], forward[i], drag_limit[i], drag_taken[i]);
            }
        }
        for (int i = 0; i < 2; ++i) {
            apply_grip(wheels[i], forward[i], grip_taken[i], held[i]);
        }
        for (size_t c = 0; c < contacts.size(); ++c) {
            apply_contact(contacts[c], pose.heading_rad, push_taken[c]);
        }
    }

    const bool could_start = left.starts_from_rest() || right.starts_from_rest();
    if (!could_start && std::fabs(speed) < REST_SPEED_M_S && std::fabs(yaw_rate) < REST_YAW_RATE_RAD_S &&
        std::fabs(forward[0]) < REST_WHEEL_RAD_S && std::fabs(forward[1]) < REST_WHEEL_RAD_S) {
        // The frictions would close in on rest for ever; this close, it is rest.
        speed = 0.0;
        yaw_rate = 0.0;
        forward[0] = 0.0;
        forward[1] = 0.0;
    }
    for (int i = 0; i < 2; ++i) {
        motors[i]->take_speed(port_signs[i] * forward[i]);
    }
    move(pose, old_speed, old_yaw_rate, world);
}

void DriveTrain::move(Pose& pose, double old_speed, double old_yaw_rate, const World& world) {
    const double travel = 0.5 * (old_speed + speed) * MotorModel::STEP_S;
    const double turn = 0.5 * (old_yaw_rate + yaw_rate) * MotorModel::STEP_S;
    if (travel == 0.0 && turn == 0.0) {
        return;
    }
    // Along the arc, so the result does not depend on the step length.
    if (std::fabs(turn) < 1e-12) {
        pose.x_m += travel * std::cos(pose.heading_rad);
        pose.y_m += travel * std::sin(pose.heading_rad);
    } else {
        const double radius = travel / turn;
        pose.x_m += radius * (std::sin(pose.heading_rad + turn) - std::sin(pose.heading_rad));
        pose.y_m -= radius * (std::cos(pose.heading_rad + turn) - std::cos(pose.heading_rad));
    }
    pose.heading_rad = std::remainder(pose.heading_rad + turn, 2.0 * PI);
    // The contacts stopped the body at the surfaces; what the step's curve carried past them
    // (well under a micrometre) is put back.
    world.push_out(pose.x_m, pose.y_m, body_radius_m);
}

bool DriveTrain::at_rest(const MotorModel& left, const MotorModel& right) const {
    return speed == 0.0 && yaw_rate == 0.0 && left.speed_rad_s() == 0.0 && right.speed_rad_s() == 0.0 &&
           !left.starts_from_rest() && !right.starts_from_rest();
}

}  // namespace sim
