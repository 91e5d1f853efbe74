// The simulated IR sensors: five emitter/receiver pairs on the robot's rim, seeing the arena walls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>

#include "Arena.h"
#include "ModelTestSupport.h"
#include "RobotGeometry.h"

namespace {

using namespace model_test;
using sim::RobotModel;

using robotGeometry::PI;
constexpr int FRONT = 2;  // sensor 3
const sim::IrDescription IR = sim::RobotDescription{}.ir;
const double WALL_LIMIT = sim::Arena::HALF_SIDE_M - sim::RobotDescription{}.body.radius_m;
// Nothing in range: ambient light and the receiver's noise at its widest.
const int AMBIENT_MIN = static_cast<int>(IR.ambient - IR.noise_far);
const int AMBIENT_MAX = static_cast<int>(IR.ambient + IR.noise_far);

std::array<uint16_t, 5> readings(const ModelRig& rig) {
    std::array<uint16_t, 5> values{};
    for (int sensor = 0; sensor < 5; ++sensor) {
        values[sensor] = rig.ir_register(sensor);
    }
    return values;
}

/// The robot facing the east wall with its front sensor `gap_m` from it.
void face_east_wall(ModelRig& rig, double gap_m) {
    rig.model.set_pose({WALL_LIMIT - gap_m, 0.0, 0.0});
    rig.run(4ms);
}

TEST(IrSensors, FrontReadingRisesStepByStepAsTheWallComesNearer) {
    const double gaps[] = {1.8, 1.0, 0.5, 0.3, 0.15, 0.08, 0.04, 0.01, 0.0};
    ModelRig rig;
    rig.set_emitters(true);
    int previous = -1;
    for (double gap : gaps) {
        face_east_wall(rig, gap);
        const int reading = rig.ir_register(FRONT);
        EXPECT_GT(reading, previous) << "gap " << gap << " m";
        previous = reading;
    }
    // Touching the wall: near the top of the range, not wrapped or clipped to a small value.
    EXPECT_GT(previous, 55000);
    EXPECT_LE(previous, 65535);
}

TEST(IrSensors, FarWallsReadLittleMoreThanAmbient) {
    ModelRig rig;
    rig.set_emitters(true);
    rig.run(4ms);
    // From the centre every wall is 1.9 m or more from the rim.
    for (int sensor = 0; sensor < 5; ++sensor) {
        EXPECT_GT(rig.ir_register(sensor), AMBIENT_MIN);
        EXPECT_LT(rig.ir_register(sensor), 100) << "sensor " << sensor + 1;
    }
}

struct FacingCase {
    int sensor;
    double heading_rad;  // the heading that points this sensor at the east wall
};

void PrintTo(const FacingCase& row, std::ostream* out) {
    *out << "sensor " << row.sensor << " at heading " << row.heading_rad << " rad";
}

class SensorDirections : public ::testing::TestWithParam<FacingCase> {};

TEST_P(SensorDirections, TheSensorPointedAtTheWallReadsHighest) {
    ModelRig rig;
    rig.set_emitters(true);
    rig.model.set_pose({WALL_LIMIT - 0.1, 0.0, GetParam().heading_rad});
    rig.run(4ms);
    const auto values = readings(rig);
    const int highest = static_cast<int>(std::max_element(values.begin(), values.end()) - values.begin());
    EXPECT_EQ(highest, GetParam().sensor);
    EXPECT_GT(values[GetParam().sensor], 5000);
}

INSTANTIATE_TEST_SUITE_P(Sensors, SensorDirections,
                         ::testing::Values(FacingCase{0, PI / 2},     // looks right
                                           FacingCase{1, PI / 4},     // front right
                                           FacingCase{2, 0.0},        // ahead
                                           FacingCase{3, -PI / 4},    // front left
                                           FacingCase{4, -PI / 2}));  // looks left

TEST(IrSensors, ReadingsFollowTheRobotAsItDrivesTowardsTheWall) {
    ModelRig rig;
    rig.set_emitters(true);
    rig.model.set_pose({1.0, 0.0, 0.0});
    rig.run(4ms);
    const int far = rig.ir_register(FRONT);
    rig.drive_forward(100.0);
    rig.run(2s, 4ms);
    ASSERT_NEAR(rig.model.true_pose().x_m, WALL_LIMIT, 1e-9) << "the drive was meant to reach the wall";
    EXPECT_GT(rig.ir_register(FRONT), 10 * far);
}

TEST(IrSensors, DropToAmbientWithTheEmittersOff) {
    ModelRig rig;
    rig.set_emitters(true);
    face_east_wall(rig, 0.02);
    ASSERT_GT(rig.ir_register(FRONT), 20000);
    rig.set_emitters(false);
    rig.run(4ms);
    for (int sensor = 0; sensor < 5; ++sensor) {
        EXPECT_LE(rig.ir_register(sensor), AMBIENT_MAX) << "sensor " << sensor + 1;
    }
}

TEST(IrSensors, EachEmitterLightsOnlyItsOwnReceiver) {
    ModelRig rig;
    rig.registers[sim::reg::IR_LED + 1] = 1;  // front-right only
    rig.model.set_pose({WALL_LIMIT - 0.05, WALL_LIMIT - 0.05, PI / 4});
    rig.run(4ms);
    // Sensors 2 and 4 both face a near wall at 45 degrees; only sensor 2's emitter is lit.
    EXPECT_GT(rig.ir_register(1), 5000);
    EXPECT_LE(rig.ir_register(3), AMBIENT_MAX);
    EXPECT_LE(rig.ir_register(FRONT), AMBIENT_MAX);
}

TEST(IrSensors, NoiseIsSmallAndTheSameOnEveryRun) {
    ModelRig first;
    ModelRig second;
    std::array<int, 2> lowest{65535, 65535};
    std::array<int, 2> highest{0, 0};
    for (int i = 0; i < 200; ++i) {
        first.run(2ms);
        second.run(2ms);
        for (int sensor = 0; sensor < 5; ++sensor) {
            ASSERT_EQ(first.ir_register(sensor), second.ir_register(sensor)) << "sample " << i;
        }
        lowest[0] = std::min<int>(lowest[0], first.ir_register(0));
        highest[0] = std::max<int>(highest[0], first.ir_register(0));
    }
    // It varies, within a few counts of ambient.
    EXPECT_LT(lowest[0], highest[0]);
    EXPECT_GE(lowest[0], AMBIENT_MIN);
    EXPECT_LE(highest[0], AMBIENT_MAX);
}

TEST(IrSensors, PowerOnSwitchesTheEmittersOff) {
    ModelRig rig;
    rig.set_emitters(true);
    face_east_wall(rig, 0.02);
    ASSERT_GT(rig.ir_register(FRONT), 20000);
    rig.model.power_on(rig.registers);
    EXPECT_EQ(rig.registers[sim::reg::IR_LED + FRONT], 0);
    EXPECT_LE(rig.ir_register(FRONT), AMBIENT_MAX);
    rig.run(4ms);
    EXPECT_LE(rig.ir_register(FRONT), AMBIENT_MAX);
}

// ---- Arena geometry behind the readings ----

struct RayCase {
    double x_m;
    double y_m;
    double angle_rad;
    double expected_m;
};

void PrintTo(const RayCase& row, std::ostream* out) {
    *out << "from (" << row.x_m << ", " << row.y_m << ") m at " << row.angle_rad << " rad";
}

class WallDistance : public ::testing::TestWithParam<RayCase> {};

TEST_P(WallDistance, IsAlongTheRayToTheFirstWall) {
    const RayCase& ray = GetParam();
    EXPECT_NEAR(sim::Arena::distance_to_wall(ray.x_m, ray.y_m, ray.angle_rad), ray.expected_m, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rays, WallDistance,
                         ::testing::Values(RayCase{0.0, 0.0, 0.0, 2.0}, RayCase{0.0, 0.0, PI, 2.0},
                                           RayCase{1.5, 0.0, 0.0, 0.5}, RayCase{1.5, 0.0, PI / 2, 2.0},
                                           RayCase{0.0, 0.0, PI / 4, 2.0 * std::sqrt(2.0)},  // into the corner
                                           RayCase{1.0, 0.0, PI / 4, std::sqrt(2.0)},        // the east wall first
                                           RayCase{0.0, -1.9, -PI / 2, 0.1}, RayCase{2.0, 0.0, 0.0, 0.0},
                                           RayCase{3.0, 0.0, PI, 0.0}));  // outside counts as touching

}  // namespace
