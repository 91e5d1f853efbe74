#include "RobotDescription.h"

#include <cmath>
#include <sstream>

namespace sim {

RobotDescription::RobotDescription() {
    // No two motors of a batch are alike: gear motors of one type differ by a few percent in
    // free speed and time constant. Which wheel is the stronger one is arbitrary.
    left_motor.free_speed_rad_s = 20.2;
    left_motor.time_constant_s = 0.0054;
    right_motor.free_speed_rad_s = 19.8;
    right_motor.time_constant_s = 0.0056;
    // Spur gearboxes of small gear motors have a degree or two of play at the output; 8 ticks
    // is one degree of the wheel. Quadrature counters lose or add an edge now and then to
    // noise on the lines; one in 10,000 is a guess, a good one does far better. What ports 1
    // and 2 drive is not known; their encoders are taken as exact.
    for (MotorParameters* drive_motor : {&left_motor, &right_motor}) {
        drive_motor->backlash_ticks = 8.0;
        drive_motor->miscount_rate = 1e-4;
    }
    auxiliary_motor.time_constant_s = 0.04;
    auxiliary_motor.coast_deceleration_rad_s2 = 100.0;
    auxiliary_motor.brake_time_constant_s = 0.01;
    // Moulded tyres of a nominal 71 mm differ by a tenth of a millimetre or so, and roll a
    // little smaller under the robot's weight; the daemon counts both as 71 mm, so a straight
    // drive curves by about 1.2 degrees per metre and comes out 0.28 % short.
    left_wheel.diameter_m = 0.0709;
    right_wheel.diameter_m = 0.0707;
}

RobotDescription RobotDescription::with_identical_wheels(const MotorParameters& motor) {
    RobotDescription description;
    description.left_motor = motor;
    description.right_motor = motor;
    description.left_wheel = WheelDescription{};
    description.right_wheel = WheelDescription{};
    description.body.track_width_m = robotGeometry::TRACK_WIDTH_M;
    return description;
}

namespace {

using Description = RobotDescription;
using Field = RobotDescription::Field;

void add_motor_fields(std::vector<Field>& fields, const std::string& section,
                      MotorParameters RobotDescription::*motor) {
    fields.push_back({section, "free_speed_rad_s", 1.0, 500.0, false,
                      [motor](Description& d) -> double& { return (d.*motor).free_speed_rad_s; }});
    fields.push_back({section, "time_constant_s", 0.002, 1.0, false,
                      [motor](Description& d) -> double& { return (d.*motor).time_constant_s; }});
    fields.push_back(
        {section, "start_duty", 0.0, 0.5, false, [motor](Description& d) -> double& { return (d.*motor).start_duty; }});
    fields.push_back({section, "coast_deceleration_rad_s2", 0.0, 10000.0, false,
                      [motor](Description& d) -> double& { return (d.*motor).coast_deceleration_rad_s2; }});
    fields.push_back({section, "brake_time_constant_s", 0.0002, 1.0, false,
                      [motor](Description& d) -> double& { return (d.*motor).brake_time_constant_s; }});
    fields.push_back({section, "rotor_inertia_kg_m2", 1e-7, 0.1, false,
                      [motor](Description& d) -> double& { return (d.*motor).rotor_inertia_kg_m2; }});
    fields.push_back({section, "ticks_per_turn", 1.0, 1e6, false,
                      [motor](Description& d) -> double& { return (d.*motor).ticks_per_turn; }});
    fields.push_back({section, "backlash_ticks", 0.0, 1000.0, false,
                      [motor](Description& d) -> double& { return (d.*motor).backlash_ticks; }});
    fields.push_back({section, "miscount_rate", 0.0, 0.01, false,
                      [motor](Description& d) -> double& { return (d.*motor).miscount_rate; }});
}

std::vector<Field> make_fields() {
    std::vector<Field> fields;
    add_motor_fields(fields, "left_motor", &Description::left_motor);
    add_motor_fields(fields, "right_motor", &Description::right_motor);
    add_motor_fields(fields, "auxiliary_motor", &Description::auxiliary_motor);
    fields.push_back({"left_wheel", "diameter_m", 0.01, 0.5, false,
                      [](Description& d) -> double& { return d.left_wheel.diameter_m; }});
    fields.push_back({"right_wheel", "diameter_m", 0.01, 0.5, false,
                      [](Description& d) -> double& { return d.right_wheel.diameter_m; }});
    fields.push_back(
        {"body", "track_width_m", 0.02, 2.0, false, [](Description& d) -> double& { return d.body.track_width_m; }});
    fields.push_back({"body", "radius_m", 0.02, 1.0, false, [](Description& d) -> double& { return d.body.radius_m; }});
    fields.push_back({"body", "mass_kg", 0.05, 100.0, false, [](Description& d) -> double& { return d.body.mass_kg; }});
    fields.push_back({"body", "moment_of_inertia_kg_m2", 1e-5, 100.0, false,
                      [](Description& d) -> double& { return d.body.moment_of_inertia_kg_m2; }});
    fields.push_back({"body", "grip", 0.05, 3.0, false, [](Description& d) -> double& { return d.body.grip; }});
    fields.push_back({"body", "drive_wheel_load_share", 0.1, 1.0, false,
                      [](Description& d) -> double& { return d.body.drive_wheel_load_share; }});
    fields.push_back({"body", "rolling_resistance", 0.0, 0.5, false,
                      [](Description& d) -> double& { return d.body.rolling_resistance; }});
    fields.push_back(
        {"caster", "offset_m", 0.0, 1.0, false, [](Description& d) -> double& { return d.caster.offset_m; }});
    fields.push_back({"caster", "drag", 0.0, 1.0, false, [](Description& d) -> double& { return d.caster.drag; }});
    fields.push_back(
        {"battery", "sag_per_hour", 0.0, 0.5, false, [](Description& d) -> double& { return d.battery.sag_per_hour; }});
    fields.push_back({"velocity_register", "window_samples", 1.0, 64.0, true,
                      [](Description& d) -> double& { return d.velocity_register.window_samples; }});
    fields.push_back({"velocity_register", "sample_period_s", 0.0005, 0.05, false,
                      [](Description& d) -> double& { return d.velocity_register.sample_period_s; }});
    fields.push_back({"ir", "peak", 100.0, 65535.0, false, [](Description& d) -> double& { return d.ir.peak; }});
    fields.push_back({"ir", "falloff_m", 0.001, 1.0, false, [](Description& d) -> double& { return d.ir.falloff_m; }});
    fields.push_back({"ir", "range_m", 0.02, 10.0, false, [](Description& d) -> double& { return d.ir.range_m; }});
    fields.push_back({"ir", "ambient", 0.0, 10000.0, false, [](Description& d) -> double& { return d.ir.ambient; }});
    fields.push_back(
        {"ir", "crosstalk", 0.0, 10000.0, false, [](Description& d) -> double& { return d.ir.crosstalk; }});
    fields.push_back(
        {"ir", "noise_near", 0.0, 5000.0, false, [](Description& d) -> double& { return d.ir.noise_near; }});
    fields.push_back({"ir", "noise_far", 0.0, 5000.0, false, [](Description& d) -> double& { return d.ir.noise_far; }});
    fields.push_back(
        {"ir", "noise_fraction", 0.0, 0.5, false, [](Description& d) -> double& { return d.ir.noise_fraction; }});
    fields.push_back({"ir", "incidence_exponent", 0.0, 4.0, false,
                      [](Description& d) -> double& { return d.ir.incidence_exponent; }});
    return fields;
}

// The model integrates in steps of MotorModel::STEP_S; a sample period must be a whole number of them.
bool is_whole_steps(double seconds) {
    const double steps = seconds / MotorModel::STEP_S;
    return std::fabs(steps - std::round(steps)) < 1e-6;
}

}  // namespace

const std::vector<Field>& RobotDescription::fields() {
    static const std::vector<Field> all = make_fields();
    return all;
}

std::string RobotDescription::first_problem() const {
    // The accessors hand out references; reading through a copy keeps this function const.
    RobotDescription copy = *this;
    for (const Field& field : fields()) {
        const double value = field.value(copy);
        std::ostringstream problem;
        problem << field.section << "." << field.key;
        if (!std::isfinite(value) || value < field.minimum || value > field.maximum) {
            problem << " is " << value << ", outside " << field.minimum << " .. " << field.maximum;
            return problem.str();
        }
        if (field.whole_number && value != std::round(value)) {
            problem << " is " << value << ", not a whole number";
            return problem.str();
        }
    }
    if (!is_whole_steps(velocity_register.sample_period_s)) {
        return "velocity_register.sample_period_s is not a whole number of 0.5 ms steps";
    }
    if (body.radius_m * 2.0 < body.track_width_m) {
        return "body.radius_m is smaller than half of body.track_width_m";
    }
    if (caster.offset_m > body.radius_m) {
        return "caster.offset_m is beyond body.radius_m";
    }
    return "";
}

int RobotDescription::velocity_window_samples() const {
    return static_cast<int>(std::lround(velocity_register.window_samples));
}

int RobotDescription::velocity_sample_steps() const {
    return static_cast<int>(std::lround(velocity_register.sample_period_s / MotorModel::STEP_S));
}

}  // namespace sim
