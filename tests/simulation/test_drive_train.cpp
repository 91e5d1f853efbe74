// The drive wheels and the body they carry: coupling through the body, tyre slip, the coast
// and the mismatch between the two wheels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ModelTestSupport.h"
#include "RobotGeometry.h"

namespace {

using namespace model_test;
using sim::RobotDescription;
using sim::RobotModel;
using sim::motor_mode::BACKWARD;
using sim::motor_mode::BREAK;
using sim::motor_mode::COAST;
using sim::motor_mode::FORWARD;

using robotGeometry::PI;
constexpr int LEFT = RobotModel::LEFT_WHEEL_PORT;
constexpr int RIGHT = RobotModel::RIGHT_WHEEL_PORT;

/// Metres the wheel's rim has turned, by its count and its true diameter.
double rim_travel_m(const ModelRig& rig, int port, double diameter_m) {
    const double sign = port == RIGHT ? -1.0 : 1.0;
    return sign * rig.count_register(port) * PI * diameter_m / 2770.0;
}

double body_travel_m(const ModelRig& rig) {
    const sim::Pose pose = rig.model.true_pose();
    return std::hypot(pose.x_m, pose.y_m);
}

// ---- Coupling through the body ----

struct OtherWheelCase {
    const char* name;
    double moment_of_inertia_kg_m2;
    double coast_deceleration_rad_s2;  // the right wheel's gearbox, off the floor
    double other_wheel_sign;           // which way the coasting right wheel rolls; 0: it stays
};

std::ostream& operator<<(std::ostream& out, const OtherWheelCase& row) {
    return out << row.name;
}

class OneWheelDriven : public ::testing::TestWithParam<OtherWheelCase> {};

TEST_P(OneWheelDriven, TheBodyPullsTheOtherWheelAsItsInertiaDecides) {
    // Only the left wheel pushes. A body that is hard to turn for its mass would rather go
    // ahead than pivot, and pulls the right wheel forward; one that turns easily swings its
    // right side back. A stiff gearbox holds the wheel against either, and the body pivots.
    sim::MotorParameters motor;
    motor.coast_deceleration_rad_s2 = GetParam().coast_deceleration_rad_s2;
    RobotDescription description = RobotDescription::with_identical_wheels(motor);
    description.body.moment_of_inertia_kg_m2 = GetParam().moment_of_inertia_kg_m2;
    ModelRig rig(description);
    rig.set_motor(LEFT, FORWARD, 60.0);
    rig.set_motor(RIGHT, COAST, 0.0);
    rig.run(300ms, 4ms);
    const double other_m = rim_travel_m(rig, RIGHT, 0.071);
    if (GetParam().other_wheel_sign == 0.0) {
        EXPECT_EQ(rig.count_register(RIGHT), 0);
    } else {
        EXPECT_GT(GetParam().other_wheel_sign * other_m, 0.002) << other_m << " m";
    }
    EXPECT_LT(rig.model.true_pose().heading_rad, -0.1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, OneWheelDriven,
                         ::testing::Values(
                             // m (b/2)^2 is 0.0049 kg m^2 for the default 1 kg: the dividing line.
                             OtherWheelCase{"hard_to_turn_free_gearbox", 0.012, 10.0, 1.0},
                             OtherWheelCase{"easy_to_turn_free_gearbox", 0.002, 10.0, -1.0},
                             OtherWheelCase{"default_body_and_gearbox", 0.00405, 700.0, 0.0}),
                         [](const ::testing::TestParamInfo<OtherWheelCase>& info) {
                             return std::string(info.param.name);
                         });

struct InertiaCase {
    const char* name;
    double mass_kg;
    double moment_of_inertia_kg_m2;
    double min_straight_m;  // after 0.1 s at 30 % duty from rest
    double max_straight_m;
};

std::ostream& operator<<(std::ostream& out, const InertiaCase& row) {
    return out << row.name;
}

class BodyInertia : public ::testing::TestWithParam<InertiaCase> {};

TEST_P(BodyInertia, SetsHowFastTheRobotGetsGoingStraightAndOnTheSpot) {
    // The motors' time constants are those of the default robot on the floor; a body that is
    // lighter or heavier to turn changes how the same motors spin the robot on the spot.
    RobotDescription description = RobotDescription::with_identical_wheels();
    description.body.mass_kg = GetParam().mass_kg;
    description.body.moment_of_inertia_kg_m2 = GetParam().moment_of_inertia_kg_m2;

    ModelRig straight(description);
    straight.drive_forward(30.0);
    straight.run(100ms, 4ms);
    const double travelled = body_travel_m(straight);
    EXPECT_GT(travelled, GetParam().min_straight_m);
    EXPECT_LT(travelled, GetParam().max_straight_m);

    ModelRig spin(description);
    spin.set_motor(LEFT, BACKWARD, 30.0);
    spin.set_motor(RIGHT, BACKWARD, 30.0);
    spin.run(100ms, 4ms);
    const double turned = spin.model.true_pose().heading_rad;
    RobotDescription light_to_turn = description;
    light_to_turn.body.moment_of_inertia_kg_m2 = GetParam().moment_of_inertia_kg_m2 / 4.0;
    ModelRig easy_spin(light_to_turn);
    easy_spin.set_motor(LEFT, BACKWARD, 30.0);
    easy_spin.set_motor(RIGHT, BACKWARD, 30.0);
    easy_spin.run(100ms, 4ms);
    EXPECT_GT(turned, 0.0);
    EXPECT_GT(easy_spin.model.true_pose().heading_rad, turned * 1.05) << "a body easier to turn spins up faster";
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyInertia,
                         ::testing::Values(
                             // 30 % duty settles at about 5.5 rad/s, 0.2 m/s; in 0.1 s, some 2.5 time constants.
                             InertiaCase{"default", 1.0, 0.00405, 0.011, 0.016},
                             // The same motors on a heavier body: the straight response slows.
                             InertiaCase{"heavy", 3.0, 0.01215, 0.003, 0.010}),
                         [](const ::testing::TestParamInfo<InertiaCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Grip and slip ----

struct SlipCase {
    const char* name;
    double duty_percent;
    double grip;
    double min_slip_m;  // how much further the rims turned than the body went, after 1 s
    double max_slip_m;
};

std::ostream& operator<<(std::ostream& out, const SlipCase& row) {
    return out << row.name;
}

class StepFromRest : public ::testing::TestWithParam<SlipCase> {};

TEST_P(StepFromRest, SlipsOnlyWhenItAsksMoreOfTheTyresThanTheirGrip) {
    RobotDescription description = RobotDescription::with_identical_wheels();
    description.body.grip = GetParam().grip;
    ModelRig rig(description);
    rig.drive_forward(GetParam().duty_percent);
    rig.run(1s, 4ms);
    const double rims = (rim_travel_m(rig, LEFT, 0.071) + rim_travel_m(rig, RIGHT, 0.071)) / 2.0;
    const double slip = rims - body_travel_m(rig);
    EXPECT_GE(slip, GetParam().min_slip_m) << "rims " << rims << " m";
    EXPECT_LE(slip, GetParam().max_slip_m) << "rims " << rims << " m";
}

// One tick is 0.08 mm of rim.
INSTANTIATE_TEST_SUITE_P(Steps, StepFromRest,
                         ::testing::Values(SlipCase{"gentle_step_grips", 20.0, 0.8, -0.0002, 0.0002},
                                           SlipCase{"full_step_slips", 100.0, 0.8, 0.001, 0.03},
                                           SlipCase{"half_step_on_a_slippery_floor", 50.0, 0.2, 0.005, 0.1},
                                           SlipCase{"gentle_step_on_a_slippery_floor", 20.0, 0.2, 0.0005, 0.05}),
                         [](const ::testing::TestParamInfo<SlipCase>& info) { return std::string(info.param.name); });

TEST(Braking, LocksTheWheelsSoTheBodySkidsFurtherThanTheCountsSay) {
    ModelRig rig(RobotDescription::with_identical_wheels());
    rig.drive_forward(100.0);
    rig.run(1s, 4ms);
    const double rims_before = rim_travel_m(rig, LEFT, 0.071);
    const double body_before = body_travel_m(rig);
    rig.set_motor(LEFT, BREAK, 0.0);
    rig.set_motor(RIGHT, BREAK, 0.0);
    rig.run(500ms, 4ms);
    const double rims = rim_travel_m(rig, LEFT, 0.071) - rims_before;
    const double body = body_travel_m(rig) - body_before;
    // From 0.71 m/s the grip stops the body in no less than 40 mm.
    EXPECT_GT(body, 0.035);
    EXPECT_GT(body - rims, 0.01) << "body " << body << " m, rims " << rims << " m";
}

// ---- Coast ----

struct CoastCase {
    const char* name;
    double coast_deceleration_rad_s2;
    double min_seconds;  // from full speed to rest
    double max_seconds;
    bool skids;  // the wheels stop before the body: their drag is more than the grip passes
};

std::ostream& operator<<(std::ostream& out, const CoastCase& row) {
    return out << row.name;
}

class Coast : public ::testing::TestWithParam<CoastCase> {};

TEST_P(Coast, RollsOnAsLongAsTheDragAndTheGripAllow) {
    sim::MotorParameters motor;
    motor.coast_deceleration_rad_s2 = GetParam().coast_deceleration_rad_s2;
    ModelRig rig(RobotDescription::with_identical_wheels(motor));
    rig.drive_forward(100.0);
    rig.run(1s, 4ms);
    const double rims_before = rim_travel_m(rig, LEFT, 0.071);
    const double body_before = body_travel_m(rig);
    rig.set_motor(LEFT, COAST, 0.0);
    rig.set_motor(RIGHT, COAST, 0.0);

    double seconds = 0.0;
    double wheels_stopped_at = -1.0;
    for (; seconds < 2.0; seconds += 0.0005) {
        const double body_then = body_travel_m(rig);
        rig.run(500us);
        const bool wheels_still = rig.speed(LEFT) == 0.0 && rig.speed(RIGHT) == 0.0;
        if (wheels_still && wheels_stopped_at < 0.0) {
            wheels_stopped_at = seconds;
        }
        if (wheels_still && body_travel_m(rig) == body_then) {
            break;
        }
    }
    EXPECT_GE(seconds, GetParam().min_seconds);
    EXPECT_LE(seconds, GetParam().max_seconds);
    const double rolled = body_travel_m(rig) - body_before;
    const double rims = rim_travel_m(rig, LEFT, 0.071) - rims_before;
    // No floor stops a robot faster than its tyres' grip: 0.8 g on the 80 % of the weight
    // that the drive wheels carry, 6.3 m/s^2; from 0.7 m/s that is 39 mm at the least.
    EXPECT_GT(rolled, 0.038);
    if (GetParam().skids) {
        EXPECT_GT(rolled - rims, 0.005) << "rolled " << rolled << " m, rims " << rims << " m";
    } else {
        EXPECT_NEAR(rolled, rims, 0.0005);
    }
}

INSTANTIATE_TEST_SUITE_P(Drags, Coast,
                         ::testing::Values(
                             // Off the floor 350 and 700 rad/s^2; on it, with the body's share and the rolling
                             // resistance, 52 and 100 rad/s^2: from 20 rad/s 0.39 s and 0.2 s, within the grip.
                             CoastCase{"light_gearbox", 350.0, 0.33, 0.45, false},
                             CoastCase{"default", 700.0, 0.17, 0.23, false},
                             // A drag beyond what the tyres pass locks the wheels; the grip stops the body in
                             // 0.71 / 6.3 = 0.11 s.
                             CoastCase{"beyond_grip", 7000.0, 0.10, 0.14, true}),
                         [](const ::testing::TestParamInfo<CoastCase>& info) { return std::string(info.param.name); });

// ---- The mismatch between the two wheels ----

TEST(Mismatch, TheDefaultRobotCurvesWhereMatchedWheelsGoStraight) {
    ModelRig matched(RobotDescription::with_identical_wheels());
    ModelRig mismatched;
    for (ModelRig* rig : {&matched, &mismatched}) {
        rig->drive_forward(50.0);
        rig->run(2s, 4ms);
    }
    EXPECT_NEAR(matched.model.true_pose().heading_rad, 0.0, 1e-9);
    // Open loop: the right motor is 2 % weaker and its wheel 0.3 % smaller, so it curves right.
    EXPECT_LT(mismatched.model.true_pose().heading_rad, -0.05);
}

TEST(Mismatch, UnequalDiametersTurnTheRobotWhileTheCountsSayStraight) {
    // Identical motors turn the wheels alike; only the rims differ.
    RobotDescription description = RobotDescription::with_identical_wheels();
    description.left_wheel.diameter_m = 0.0711;
    description.right_wheel.diameter_m = 0.0709;
    ModelRig rig(description);
    rig.drive_forward(30.0);
    rig.run(3s, 4ms);
    const double left_counts = rig.count_register(LEFT);
    const double right_counts = -rig.count_register(RIGHT);
    ASSERT_GT(left_counts, 5000);
    // What the daemon's odometry makes of the counts, with 71 mm wheels: nearly straight.
    const double counted_turn = (right_counts - left_counts) * PI * 0.071 / 2770.0 / 0.14;
    EXPECT_LT(std::fabs(counted_turn), 0.005);
    // The truth: the bigger left rim travels further, a right turn of 1.2 degrees per metre.
    const double true_turn = (rim_travel_m(rig, RIGHT, 0.0709) - rim_travel_m(rig, LEFT, 0.0711)) / 0.14;
    EXPECT_NEAR(rig.model.true_pose().heading_rad, true_turn, 0.1 * std::fabs(true_turn));
    EXPECT_LT(rig.model.true_pose().heading_rad, -0.01);
}

}  // namespace
