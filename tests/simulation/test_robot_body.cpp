// The simulated robot body on its two drive wheels, in the walled arena.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "Arena.h"
#include "ModelTestSupport.h"
#include "RobotGeometry.h"

namespace {

using namespace model_test;
using sim::RobotModel;
using sim::motor_mode::BACKWARD;
using sim::motor_mode::COAST;
using sim::motor_mode::FORWARD;

using robotGeometry::PI;
const double WALL_LIMIT = sim::Arena::HALF_SIDE_M - sim::RobotDescription{}.body.radius_m;
// Most of the geometry here holds for two identical wheels driven gently enough that the tyres
// grip; the mismatched default wheels and slip have tests of their own.
const sim::RobotDescription MATCHED = sim::RobotDescription::with_identical_wheels();
constexpr double METRES_PER_TICK = PI * 0.071 / 2770.0;

TEST(RobotBody, StartsAtTheArenaCentreFacingPlusX) {
    ModelRig rig;
    const sim::Pose pose = rig.model.true_pose();
    EXPECT_EQ(pose.x_m, 0.0);
    EXPECT_EQ(pose.y_m, 0.0);
    EXPECT_EQ(pose.heading_rad, 0.0);
}

struct DriveCase {
    const char* name;
    uint8_t left_mode;   // port 3
    uint8_t right_mode;  // port 0, mounted mirrored
    double x_sign;
    double heading_sign;
};

void PrintTo(const DriveCase& row, std::ostream* out) {
    *out << row.name;
}

class WheelDirections : public ::testing::TestWithParam<DriveCase> {};

TEST_P(WheelDirections, MoveTheBodyAsADifferentialDrive) {
    ModelRig rig(MATCHED);
    rig.set_motor(RobotModel::LEFT_WHEEL_PORT, GetParam().left_mode, 40.0);
    rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, GetParam().right_mode, 40.0);
    // Short enough that a turn on the spot does not wrap past pi.
    rig.run(400ms, 4ms);
    const sim::Pose pose = rig.model.true_pose();
    if (GetParam().x_sign == 0.0) {
        // Turning on the spot: the centre stays where it was.
        EXPECT_NEAR(pose.x_m, 0.0, 1e-9);
    } else {
        EXPECT_GT(GetParam().x_sign * pose.x_m, 0.07);
    }
    EXPECT_NEAR(pose.y_m, 0.0, 1e-9);
    if (GetParam().heading_sign == 0.0) {
        EXPECT_NEAR(pose.heading_rad, 0.0, 1e-9);
    } else {
        EXPECT_GT(GetParam().heading_sign * pose.heading_rad, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, WheelDirections,
                         ::testing::Values(DriveCase{"forward", FORWARD, BACKWARD, 1.0, 0.0},
                                           DriveCase{"backward", BACKWARD, FORWARD, -1.0, 0.0},
                                           // Right wheel forward, left wheel back: a left turn, heading grows.
                                           DriveCase{"left_on_the_spot", BACKWARD, BACKWARD, 0.0, 1.0},
                                           DriveCase{"right_on_the_spot", FORWARD, FORWARD, 0.0, -1.0}),
                         [](const ::testing::TestParamInfo<DriveCase>& info) { return info.param.name; });

TEST(RobotBody, TravelsWhatTheEncoderCountsSayOnA71mmWheel) {
    ModelRig rig(MATCHED);
    rig.drive_forward(25.0);
    rig.run(3000ms, 4ms);
    const double left = rig.count_register(RobotModel::LEFT_WHEEL_PORT) * METRES_PER_TICK;
    const double right = -rig.count_register(RobotModel::RIGHT_WHEEL_PORT) * METRES_PER_TICK;
    EXPECT_GT(left, 0.3);
    EXPECT_NEAR(right, left, 2 * METRES_PER_TICK);
    EXPECT_NEAR(rig.model.true_pose().x_m, (left + right) / 2.0, 2 * METRES_PER_TICK);
}

TEST(RobotBody, TurnsAsFarAsTheWheelTravelOverA14cmTrackSays) {
    ModelRig rig(MATCHED);
    rig.set_motor(RobotModel::LEFT_WHEEL_PORT, BACKWARD, 30.0);
    rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, BACKWARD, 30.0);
    rig.run(300ms, 4ms);
    const double left = rig.count_register(RobotModel::LEFT_WHEEL_PORT) * METRES_PER_TICK;
    const double right = -rig.count_register(RobotModel::RIGHT_WHEEL_PORT) * METRES_PER_TICK;
    ASSERT_LT((right - left) / 0.14, PI) << "the turn should not wrap for this check";
    EXPECT_NEAR(rig.model.true_pose().heading_rad, (right - left) / 0.14, 0.001);
}

TEST(RobotBody, AgreesWithOdometryIntegratedFromTheCountsOnACurve) {
    // The daemon integrates the counts it reads every 4 ms; on a curve driven by unequal
    // wheels, the true pose must be where that integration puts it.
    ModelRig rig(MATCHED);
    rig.set_motor(RobotModel::LEFT_WHEEL_PORT, FORWARD, 35.0);
    rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, BACKWARD, 15.0);
    double x = 0.0, y = 0.0, theta = 0.0;
    double last_left = 0.0, last_right = 0.0;
    for (int i = 0; i < 250; ++i) {
        rig.run(4ms);
        const double left = rig.count_register(RobotModel::LEFT_WHEEL_PORT);
        const double right = -static_cast<double>(rig.count_register(RobotModel::RIGHT_WHEEL_PORT));
        const double dl = (left - last_left) * METRES_PER_TICK;
        const double dr = (right - last_right) * METRES_PER_TICK;
        last_left = left;
        last_right = right;
        const double v = (dl + dr) / 2.0;
        const double w = (dr - dl) / 0.14;
        x += v * std::cos(theta + w / 2.0);
        y += v * std::sin(theta + w / 2.0);
        theta = std::remainder(theta + w, 2.0 * PI);
    }
    const sim::Pose pose = rig.model.true_pose();
    // A right-hand curve: forward and to the right.
    EXPECT_LT(pose.heading_rad, -0.5);
    EXPECT_LT(pose.y_m, -0.05);
    EXPECT_NEAR(pose.x_m, x, 0.01);
    EXPECT_NEAR(pose.y_m, y, 0.01);
    EXPECT_NEAR(pose.heading_rad, theta, 0.01);
}

TEST(RobotBody, PortsOneAndTwoDriveNothing) {
    ModelRig rig;
    rig.set_motor(1, FORWARD, 100.0);
    rig.set_motor(2, BACKWARD, 100.0);
    rig.run(1s, 4ms);
    EXPECT_GT(rig.count_register(1), 1000);
    EXPECT_LT(rig.count_register(2), -1000);
    const sim::Pose pose = rig.model.true_pose();
    EXPECT_EQ(pose.x_m, 0.0);
    EXPECT_EQ(pose.y_m, 0.0);
    EXPECT_EQ(pose.heading_rad, 0.0);
}

TEST(RobotBody, HeadingStaysWithinPlusMinusPiWhileSpinning) {
    ModelRig rig;
    rig.set_motor(RobotModel::LEFT_WHEEL_PORT, BACKWARD, 100.0);
    rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, BACKWARD, 100.0);
    bool passed_pi = false;
    double last = 0.0;
    for (int i = 0; i < 1000; ++i) {
        rig.run(4ms);
        const double heading = rig.model.true_pose().heading_rad;
        ASSERT_LE(std::fabs(heading), PI);
        if (last > 2.5 && heading < -2.5) {
            passed_pi = true;
        }
        last = heading;
    }
    EXPECT_TRUE(passed_pi);
}

TEST(RobotBody, AHeldDriveWheelMakesTheBodyPivotAboutIt) {
    ModelRig rig;
    rig.model.stall_wheel(RobotModel::LEFT_WHEEL_PORT, true);
    rig.drive_forward(50.0);
    rig.run(500ms, 4ms);
    EXPECT_EQ(rig.count_register(RobotModel::LEFT_WHEEL_PORT), 0);
    const sim::Pose pose = rig.model.true_pose();
    // Only the right wheel rolls: a left turn about the left wheel, the centre on a circle
    // of half the track around it.
    EXPECT_GT(pose.heading_rad, 0.3);
    const double half_track = sim::RobotDescription{}.body.track_width_m / 2.0;
    EXPECT_NEAR(std::hypot(pose.x_m, pose.y_m - half_track), half_track, 1e-6);
}

// ---- Walls ----

struct WallCase {
    const char* name;
    double heading_rad;
    double x_limit_sign;  // which wall is met, along x (0: none)
    double y_limit_sign;  // along y
};

void PrintTo(const WallCase& row, std::ostream* out) {
    *out << row.name;
}

class Walls : public ::testing::TestWithParam<WallCase> {};

TEST_P(Walls, StopTheBodyWhereItMeetsThemWhileTheWheelsSlipOn) {
    // Matched wheels drive straight, so the wall met is the one the heading points at.
    ModelRig rig(MATCHED);
    rig.model.set_pose({0.0, 0.0, GetParam().heading_rad});
    rig.drive_forward(100.0);
    rig.run(5s, 4ms);
    const int32_t count_at_wall = rig.count_register(RobotModel::LEFT_WHEEL_PORT);
    rig.run(1s, 4ms);
    const sim::Pose pose = rig.model.true_pose();
    if (GetParam().x_limit_sign != 0.0) {
        EXPECT_NEAR(pose.x_m, GetParam().x_limit_sign * WALL_LIMIT, 1e-9);
    }
    if (GetParam().y_limit_sign != 0.0) {
        EXPECT_NEAR(pose.y_m, GetParam().y_limit_sign * WALL_LIMIT, 1e-9);
    }
    EXPECT_LE(std::fabs(pose.x_m), WALL_LIMIT);
    EXPECT_LE(std::fabs(pose.y_m), WALL_LIMIT);
    EXPECT_GT(rig.count_register(RobotModel::LEFT_WHEEL_PORT), count_at_wall + 1000);
    // The wall pushes back along its normal; the tyres, holding the body to its heading, keep
    // it from sliding along: it stands on its straight line from the centre (but for the last
    // step's overshoot, under 0.2 mm, put back along the wall's normal).
    EXPECT_NEAR(std::remainder(std::atan2(pose.y_m, pose.x_m) - GetParam().heading_rad, 2 * PI), 0.0, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Headings, Walls,
                         ::testing::Values(WallCase{"east", 0.0, 1.0, 0.0}, WallCase{"north", PI / 2, 0.0, 1.0},
                                           WallCase{"west", PI, -1.0, 0.0}, WallCase{"south", -PI / 2, 0.0, -1.0},
                                           // At an angle it stops at the first wall it meets.
                                           WallCase{"at_an_angle", 0.7, 1.0, 0.0}),
                         [](const ::testing::TestParamInfo<WallCase>& info) { return info.param.name; });

TEST(Walls, ReleaseTheBodyWhenItBacksAway) {
    ModelRig rig;
    rig.drive_forward(100.0);
    rig.run(5s, 4ms);
    ASSERT_NEAR(rig.model.true_pose().x_m, WALL_LIMIT, 1e-9);
    rig.set_motor(RobotModel::LEFT_WHEEL_PORT, BACKWARD, 100.0);
    rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, FORWARD, 100.0);
    rig.run(1s, 4ms);
    // Reversing at full duty, the tyres slip for the first fifth of a second.
    EXPECT_LT(rig.model.true_pose().x_m, WALL_LIMIT - 0.4);
}

TEST(Walls, LeaveADriveOfOneMetreFromTheCentreFreeInEveryDirection) {
    // The floor is the same in every direction: a wall that interfered would shorten the
    // drive towards it.
    double first_distance = -1.0;
    for (double heading = -PI; heading < PI; heading += PI / 4) {
        ModelRig rig;
        rig.model.set_pose({0.0, 0.0, heading});
        rig.drive_forward(100.0);
        // 1.5 s at up to 0.71 m/s is just over 1 m.
        rig.run(1500ms, 4ms);
        const sim::Pose pose = rig.model.true_pose();
        const double distance = std::hypot(pose.x_m, pose.y_m);
        ASSERT_GT(distance, 1.0) << "heading " << heading;
        if (first_distance < 0.0) {
            first_distance = distance;
        }
        EXPECT_NEAR(distance, first_distance, 1e-6) << "heading " << heading;
    }
}

TEST(Walls, ASetPoseOutsideIsBroughtBackInside) {
    ModelRig rig;
    rig.model.set_pose({5.0, -3.0, 4.0});
    const sim::Pose pose = rig.model.true_pose();
    EXPECT_NEAR(pose.x_m, WALL_LIMIT, 1e-12);
    EXPECT_NEAR(pose.y_m, -WALL_LIMIT, 1e-12);
    EXPECT_NEAR(pose.heading_rad, 4.0 - 2 * PI, 1e-12);
}

TEST(Walls, AWallIsMetTheSameWayAfterALongUnobservedDrive) {
    ModelRig polled;
    ModelRig unobserved;
    for (ModelRig* rig : {&polled, &unobserved}) {
        rig->model.set_pose({0.0, 0.0, 0.3});
        rig->set_motor(RobotModel::LEFT_WHEEL_PORT, FORWARD, 90.0);
        rig->set_motor(RobotModel::RIGHT_WHEEL_PORT, BACKWARD, 100.0);
    }
    polled.run(20s, 4ms);
    unobserved.run(20s);
    const sim::Pose a = polled.model.true_pose();
    const sim::Pose b = unobserved.model.true_pose();
    EXPECT_LE(std::fabs(b.x_m), WALL_LIMIT);
    EXPECT_LE(std::fabs(b.y_m), WALL_LIMIT);
    EXPECT_NEAR(a.x_m, b.x_m, 0.05);
    EXPECT_NEAR(a.y_m, b.y_m, 0.05);
}

}  // namespace
