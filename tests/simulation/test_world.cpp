// The world file (arena, obstacles, start pose, ambient light) and the obstacles' contact
// with the body.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "RobotGeometry.h"
#include "SimulatedDaemonRun.h"
#include "WorldFile.h"

namespace {

using model_test::ModelRig;
using sim::RobotModel;
using sim::World;
using namespace std::chrono_literals;

const double BODY_RADIUS_M = sim::RobotDescription{}.body.radius_m;
// Matched wheels drive straight, so the robot meets an obstacle where its heading points.
const sim::RobotDescription MATCHED = sim::RobotDescription::with_identical_wheels();
const std::string WORLDS_DIR = std::string(KORVANE_SIM_ROBOTS_DIR) + "/../worlds";

// ---- The file ----

TEST(WorldFile, WithoutOneTheRobotStandsAtTheCentreOfTheEmptyArena) {
    const World world = sim::parse_world("", "empty", BODY_RADIUS_M);
    EXPECT_EQ(world.width_m, 4.0);
    EXPECT_EQ(world.depth_m, 4.0);
    EXPECT_EQ(world.start.x_m, 0.0);
    EXPECT_EQ(world.start.y_m, 0.0);
    EXPECT_EQ(world.start.heading_rad, 0.0);
    EXPECT_TRUE(world.boxes.empty());
    EXPECT_TRUE(world.cylinders.empty());
    EXPECT_FALSE(world.ambient.has_value());
    const sim::Pose pose = RobotModel().true_pose();
    EXPECT_EQ(pose.x_m, 0.0);
    EXPECT_EQ(pose.y_m, 0.0);
    EXPECT_EQ(pose.heading_rad, 0.0);
}

TEST(WorldFile, GivesTheArenaTheObstaclesAndTheStart) {
    const World world = sim::parse_world(
        "arena: {width_m: 3, depth_m: 2.5}\n"
        "start: {x_m: -1, y_m: 0.5, theta_rad: 1.5}\n"
        "ambient: 40\n"
        "boxes: [{x_m: 0.6, y_m: 0, width_m: 0.2, depth_m: 0.4, yaw_rad: 0.3}, {x_m: 1, y_m: 1, width_m: 0.1, "
        "depth_m: 0.1}]\n"
        "cylinders: [{x_m: 0, y_m: -0.5, radius_m: 0.1}]\n",
        "world.yaml", BODY_RADIUS_M);
    EXPECT_EQ(world.width_m, 3.0);
    EXPECT_EQ(world.depth_m, 2.5);
    EXPECT_EQ(world.start.x_m, -1.0);
    EXPECT_EQ(world.start.y_m, 0.5);
    EXPECT_EQ(world.start.heading_rad, 1.5);
    EXPECT_EQ(world.ambient.value_or(-1), 40.0);
    ASSERT_EQ(world.boxes.size(), 2u);
    EXPECT_EQ(world.boxes[0].x_m, 0.6);
    EXPECT_EQ(world.boxes[0].depth_m, 0.4);
    EXPECT_EQ(world.boxes[0].yaw_rad, 0.3);
    EXPECT_EQ(world.boxes[1].yaw_rad, 0.0);
    ASSERT_EQ(world.cylinders.size(), 1u);
    EXPECT_EQ(world.cylinders[0].y_m, -0.5);
    EXPECT_EQ(world.cylinders[0].radius_m, 0.1);

    const sim::Pose pose = RobotModel(sim::RobotDescription{}, world).true_pose();
    EXPECT_EQ(pose.x_m, -1.0);
    EXPECT_EQ(pose.y_m, 0.5);
    EXPECT_EQ(pose.heading_rad, 1.5);
}

TEST(WorldFile, TheShippedWorldsAreAccepted) {
    int worlds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(WORLDS_DIR)) {
        EXPECT_NO_THROW(sim::read_world(entry.path().string(), BODY_RADIUS_M)) << entry.path();
        ++worlds;
    }
    EXPECT_GE(worlds, 3);
}

struct Refusal {
    const char* name;
    const char* text;
    const char* message;  // after "World file bad.yaml: "
};

void PrintTo(const Refusal& row, std::ostream* out) {
    *out << row.name;
}

class WorldFileRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WorldFileRefusal, NamesTheFileAndTheKey) {
    try {
        sim::parse_world(GetParam().text, "bad.yaml", BODY_RADIUS_M);
        FAIL() << "accepted";
    } catch (const sim::WorldFileError& error) {
        EXPECT_EQ(std::string(error.what()), std::string("World file bad.yaml: ") + GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WorldFileRefusal,
    ::testing::Values(
        Refusal{"unknown_section", "walls: 4\n", "unknown key 'walls'"},
        Refusal{"unknown_key", "arena: {width_m: 4, height_m: 4}\n", "unknown key 'arena.height_m'"},
        Refusal{"unknown_obstacle_key", "boxes: [{x_m: 1, y_m: 1, width_m: 0.1, depth_m: 0.1, colour: 3}]\n",
                "unknown key 'boxes[0].colour'"},
        Refusal{"not_a_number", "arena: {width_m: four}\n", "arena.width_m is 'four', not a number"},
        Refusal{"no_number", "start: {x_m: }\n", "start.x_m has no number"},
        Refusal{"section_not_a_map", "arena: 4\n", "arena is not a map of keys"},
        Refusal{"obstacles_not_a_list", "cylinders: {x_m: 1}\n", "cylinders is not a list"},
        Refusal{"zero_size", "arena: {width_m: 0}\n", "arena.width_m must be above 0"},
        Refusal{"negative_size", "boxes: [{x_m: 1, y_m: 1, width_m: 0.1, depth_m: -0.1}]\n",
                "boxes[0].depth_m must be above 0"},
        Refusal{"zero_radius", "cylinders: [{x_m: 1, y_m: 1, radius_m: 0}]\n", "cylinders[0].radius_m must be above 0"},
        Refusal{"missing_key", "cylinders: [{x_m: 1, radius_m: 0.1}]\n", "cylinders[0].y_m is missing"},
        Refusal{"duplicate_section", "arena: {width_m: 4}\narena: {width_m: 3}\n", "'arena' is given twice"},
        Refusal{"duplicate_key", "start: {x_m: 0, x_m: 1}\n", "'start.x_m' is given twice"},
        Refusal{"ambient_negative", "ambient: -1\n", "ambient is outside 0 .. 65535 counts"},
        Refusal{"start_outside", "start: {x_m: 1.95}\n", "start puts the robot outside the arena"},
        Refusal{"start_outside_a_small_arena", "arena: {width_m: 0.1}\n", "start puts the robot outside the arena"},
        Refusal{"start_in_a_box", "boxes: [{x_m: 0.15, y_m: 0, width_m: 0.2, depth_m: 0.2}]\n",
                "start puts the robot inside an obstacle"},
        Refusal{"start_in_a_turned_box",  // Unturned, this one would leave the robot 0.1 m clear.
                "boxes: [{x_m: 0.24, y_m: 0.24, width_m: 0.8, depth_m: 0.1, yaw_rad: 0.785}]\n",
                "start puts the robot inside an obstacle"},
        Refusal{"start_in_a_cylinder", "cylinders: [{x_m: 0, y_m: 0.15, radius_m: 0.1}]\n",
                "start puts the robot inside an obstacle"},
        Refusal{"top_level_not_a_map", "- 1\n", "the file is not a map of keys"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(WorldFileRefusal, ASyntaxErrorNamesTheFileAndTheLine) {
    try {
        sim::parse_world("arena: {width_m: 4\n", "bad.yaml", BODY_RADIUS_M);
        FAIL() << "accepted";
    } catch (const sim::WorldFileError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("World file bad.yaml: yaml-cpp: error at line ", 0), 0u)
            << error.what();
    }
}

TEST(WorldFileRefusal, StopsTheSimulatedDaemonWithOneLine) {
    const std::string path = ::testing::TempDir() + "/bad_world.yaml";
    std::ofstream(path) << "boxes: [{x_m: 1, y_m: 1, width_m: 0.1, depth_m: 0}]\n";
    const sim_test::DaemonResult run =
        sim_test::run_simulated_daemon("KORVANE_SIM_WORLD=" + path + " KORVANE_SIM_LIFETIME_MS=200");
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_EQ(run.output, "World file " + path + ": boxes[0].depth_m must be above 0\n");
}

TEST(WorldFileRefusal, ADirectoryIsNoEmptyWorld) {
    const sim_test::DaemonResult run =
        sim_test::run_simulated_daemon("KORVANE_SIM_WORLD=/tmp KORVANE_SIM_LIFETIME_MS=200");
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_EQ(run.output, "World file /tmp: is a directory\n");
}

TEST(WorldFile, AGoodOneLetsTheSimulatedDaemonRun) {
    const sim_test::DaemonResult run = sim_test::run_simulated_daemon(
        "KORVANE_SIM_WORLD=" + WORLDS_DIR + "/obstacle_course.yaml KORVANE_SIM_LIFETIME_MS=200");
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("Starting korvane_server..."), std::string::npos) << run.output;
}

}  // namespace

namespace {

// ---- Contact with the obstacles ----

struct ObstacleCase {
    const char* name;
    const char* world;
    double stop_x_m;  // where the body's centre comes to rest, driving along +x from the centre
};

void PrintTo(const ObstacleCase& row, std::ostream* out) {
    *out << row.name;
}

/// The smallest gap between the body and anything in the world.
double clearance(const World& world, const sim::Pose& pose) {
    double smallest = 1.0;
    for (const sim::Contact& contact : world.contacts(pose.x_m, pose.y_m, BODY_RADIUS_M, 1.0)) {
        smallest = std::min(smallest, contact.gap_m);
    }
    return smallest;
}

class Obstacles : public ::testing::TestWithParam<ObstacleCase> {};

TEST_P(Obstacles, StopTheBodyAtTheirSurfaceWhileTheWheelsSlipAtTheGripLimit) {
    const World world = sim::parse_world(GetParam().world, GetParam().name, BODY_RADIUS_M);
    ModelRig rig(MATCHED);
    rig.model.set_world(world);
    rig.drive_forward(100.0);
    // Never inside, at any poll on the way.
    double least_clearance = 1.0;
    for (int poll = 0; poll < 750; ++poll) {
        rig.run(4ms);
        least_clearance = std::min(least_clearance, clearance(world, rig.model.true_pose()));
    }
    EXPECT_GE(least_clearance, -1e-9);
    const sim::Pose at_rest = rig.model.true_pose();
    EXPECT_NEAR(at_rest.x_m, GetParam().stop_x_m, 2e-4);
    EXPECT_NEAR(clearance(world, at_rest), 0.0, 1e-6);

    // Pushing on, the body stays; the tyres slip, so the wheels turn well under their free
    // speed and the counts go on.
    const int32_t count_at_obstacle = rig.count_register(RobotModel::LEFT_WHEEL_PORT);
    rig.run(1s, 4ms);
    EXPECT_NEAR(rig.model.true_pose().x_m, at_rest.x_m, 1e-9);
    std::cout << "pushing at full duty, the left wheel slips at " << rig.speed(RobotModel::LEFT_WHEEL_PORT) << " rad/s"
              << std::endl;
    EXPECT_GT(rig.speed(RobotModel::LEFT_WHEEL_PORT), 5.0);
    EXPECT_LT(rig.speed(RobotModel::LEFT_WHEEL_PORT), 17.0);
    EXPECT_GT(rig.count_register(RobotModel::LEFT_WHEEL_PORT), count_at_obstacle + 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Obstacles,
    ::testing::Values(ObstacleCase{"box", "boxes: [{x_m: 0.6, y_m: 0, width_m: 0.2, depth_m: 0.4}]", 0.41},
                      // Turned by 45 degrees, its corner points at the robot.
                      ObstacleCase{
                          "turned_box",
                          "boxes: [{x_m: 0.6, y_m: 0, width_m: 0.2, depth_m: 0.2, yaw_rad: 0.7853981633974483}]",
                          0.6 - 0.1 * std::sqrt(2.0) - 0.09},
                      ObstacleCase{"cylinder", "cylinders: [{x_m: 0.6, y_m: 0, radius_m: 0.1}]", 0.41},
                      ObstacleCase{"wall", "arena: {width_m: 1.2}", 0.51}),
    [](const ::testing::TestParamInfo<ObstacleCase>& info) { return info.param.name; });

TEST(Obstacles, HoldTheWheelsOfARobotWhoseTyresGripHarderThanItsMotorsPush) {
    // A motor a fifth as strong as the default's: its stall torque at the wheel, 0.07 N m, is
    // below what the tyres pass before they slip, 0.11 N m.
    sim::MotorParameters weak;
    weak.rotor_inertia_kg_m2 = 2e-5;
    ModelRig rig(weak);
    rig.model.set_world(
        sim::parse_world("boxes: [{x_m: 0.6, y_m: 0, width_m: 0.2, depth_m: 0.4}]", "box", BODY_RADIUS_M));
    rig.drive_forward(100.0);
    rig.run(3s, 4ms);
    ASSERT_NEAR(rig.model.true_pose().x_m, 0.41, 2e-4);
    const int32_t count_at_box = rig.count_register(RobotModel::LEFT_WHEEL_PORT);
    rig.run(1s, 4ms);
    EXPECT_EQ(rig.count_register(RobotModel::LEFT_WHEEL_PORT), count_at_box);
    EXPECT_LT(std::fabs(rig.speed(RobotModel::LEFT_WHEEL_PORT)), 1e-6);
}

TEST(Obstacles, LetTheBodyTurnAwayAndDriveOff) {
    ModelRig rig(MATCHED);
    rig.model.set_world(sim::parse_world("cylinders: [{x_m: 0.6, y_m: 0, radius_m: 0.1}]", "post", BODY_RADIUS_M));
    rig.drive_forward(100.0);
    rig.run(2s, 4ms);
    ASSERT_NEAR(rig.model.true_pose().x_m, 0.41, 2e-4);
    rig.set_motor(RobotModel::LEFT_WHEEL_PORT, sim::motor_mode::BACKWARD, 100.0);
    rig.set_motor(RobotModel::RIGHT_WHEEL_PORT, sim::motor_mode::FORWARD, 100.0);
    rig.run(1s, 4ms);
    EXPECT_LT(rig.model.true_pose().x_m, 0.0);
}

}  // namespace

namespace {

// ---- What the IR sensors see of the world ----

constexpr int FRONT_SENSOR = 2;  // looks straight ahead

/// The reflected light a sensor reads off a surface `distance_m` away at an angle of
/// incidence whose cosine is `incidence_cos`, noise aside.
double reflection(const sim::IrDescription& ir, double distance_m, double incidence_cos) {
    const double falloff = ir.falloff_m / (ir.falloff_m + distance_m);
    const double fade = 1.0 - (distance_m / ir.range_m) * (distance_m / ir.range_m);
    return ir.peak * falloff * falloff * fade * incidence_cos;
}

sim::RobotDescription without_noise() {
    sim::RobotDescription description;
    description.ir.noise_fraction = 0.0;
    description.ir.noise_near = 0.0;
    description.ir.noise_far = 0.0;
    return description;
}

struct SightCase {
    const char* name;
    const char* world;
    sim::Pose pose;
    double distance_m;  // from the front sensor (on the body's rim) to the surface
    double incidence_cos;
};

void PrintTo(const SightCase& row, std::ostream* out) {
    *out << row.name;
}

class IrSight : public ::testing::TestWithParam<SightCase> {};

TEST_P(IrSight, ReadsTheSurfaceAheadByItsDistanceAndAngle) {
    const SightCase& row = GetParam();
    const sim::RobotDescription description = without_noise();
    ModelRig rig(description);
    rig.model.set_world(sim::parse_world(row.world, row.name, BODY_RADIUS_M));
    rig.model.set_pose(row.pose);
    rig.set_emitters(true);
    rig.run(10ms);
    const double expected = description.ir.ambient + description.ir.crosstalk +
                            reflection(description.ir, row.distance_m, row.incidence_cos);
    EXPECT_NEAR(rig.ir_register(FRONT_SENSOR), expected, 1.0);
}

const double COS_30 = std::sqrt(3.0) / 2.0;

INSTANTIATE_TEST_SUITE_P(
    Surfaces, IrSight,
    ::testing::Values(
        // The box's near face at x = 0.3; the sensor sits on the rim at x = 0.09.
        SightCase{"box_head_on", "boxes: [{x_m: 0.4, y_m: 0, width_m: 0.2, depth_m: 0.4}]", {0, 0, 0}, 0.21, 1.0},
        // Turned by 30 degrees, its face crosses the ray at 0.4 - 0.1 / cos 30.
        SightCase{"box_at_30_degrees",
                  "boxes: [{x_m: 0.4, y_m: 0, width_m: 0.2, depth_m: 0.4, yaw_rad: 0.5235987755982988}]",
                  {0, 0, 0},
                  0.4 - 0.1 / COS_30 - 0.09,
                  COS_30},
        SightCase{"cylinder_head_on", "cylinders: [{x_m: 0.4, y_m: 0, radius_m: 0.1}]", {0, 0, 0}, 0.21, 1.0},
        // 5 cm off the ray, it is met at 0.4 - 0.1 cos 30 with its normal 30 degrees off.
        SightCase{"cylinder_off_axis",
                  "cylinders: [{x_m: 0.4, y_m: 0.05, radius_m: 0.1}]",
                  {0, 0, 0},
                  0.4 - 0.1 * COS_30 - 0.09,
                  COS_30},
        // The wall at x = 2 seen 30 degrees off its normal.
        SightCase{"wall_at_30_degrees", "", {1.7, 0, 0.5235987755982988}, (2.0 - 1.7 - 0.09 * COS_30) / COS_30, COS_30},
        // Of two boxes in line, the nearer one hides the other.
        SightCase{"nearest_of_two",
                  "boxes: [{x_m: 0.45, y_m: 0, width_m: 0.1, depth_m: 0.1}, {x_m: 0.3, y_m: 0, width_m: 0.1, "
                  "depth_m: 0.1}]",
                  {0.9, 0, robotGeometry::PI},
                  0.9 - 0.5 - 0.09,
                  1.0}),
    [](const ::testing::TestParamInfo<SightCase>& info) { return info.param.name; });

TEST(IrNoise, IsAShareOfTheReflectedLight) {
    const sim::IrDescription ir = sim::RobotDescription{}.ir;
    ModelRig rig;
    rig.model.set_world(
        sim::parse_world("boxes: [{x_m: 0.4, y_m: 0, width_m: 0.2, depth_m: 0.4}]", "box", BODY_RADIUS_M));
    rig.set_emitters(true);
    rig.run(10ms);
    const double signal = reflection(ir, 0.21, 1.0);
    // One reading per receiver sample; the noise is seeded, so these figures are the same on
    // every run.
    const int samples = 2000;
    double sum = 0.0;
    double sum_of_squares = 0.0;
    for (int i = 0; i < samples; ++i) {
        rig.run(2ms);
        const double deviation = rig.ir_register(FRONT_SENSOR) - (ir.ambient + ir.crosstalk + signal);
        sum += deviation;
        sum_of_squares += deviation * deviation;
    }
    const double mean = sum / samples;
    const double spread = std::sqrt(sum_of_squares / samples - mean * mean);
    std::cout << "signal " << signal << " counts, mean off by " << mean << ", sd " << spread / signal * 100 << " %"
              << std::endl;
    EXPECT_LT(std::fabs(mean), 0.002 * signal);
    EXPECT_NEAR(spread / signal, ir.noise_fraction, 0.002);
}

TEST(IrAmbient, IsTheWorldsOwnWithTheEmittersOnOrOff) {
    const sim::RobotDescription description = without_noise();
    ModelRig rig(description);
    rig.model.set_world(sim::parse_world("ambient: 250", "bright", BODY_RADIUS_M));
    rig.run(10ms);
    EXPECT_EQ(rig.ir_register(FRONT_SENSOR), 250);
    rig.set_emitters(true);
    rig.run(10ms);
    EXPECT_EQ(rig.ir_register(FRONT_SENSOR), 250 + description.ir.crosstalk);
    rig.model.set_world(sim::parse_world("ambient: 250\nboxes: [{x_m: 0.4, y_m: 0, width_m: 0.2, depth_m: 0.4}]",
                                         "bright", BODY_RADIUS_M));
    rig.run(10ms);
    EXPECT_NEAR(rig.ir_register(FRONT_SENSOR), 250 + description.ir.crosstalk + reflection(description.ir, 0.21, 1.0),
                1.0);
}

}  // namespace
