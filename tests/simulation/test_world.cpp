// The world file (arena, obstacles, start pose, ambient light) and the obstacles' contact
// with the body.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "SimulatedDaemonRun.h"
#include "WorldFile.h"

namespace {

using model_test::ModelRig;
using sim::RobotModel;
using sim::World;
using namespace std::chrono_literals;

const double BODY_RADIUS_M = sim::RobotDescription{}.body.radius_m;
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

TEST(WorldFile, AGoodOneLetsTheSimulatedDaemonRun) {
    const sim_test::DaemonResult run = sim_test::run_simulated_daemon(
        "KORVANE_SIM_WORLD=" + WORLDS_DIR + "/obstacle_course.yaml KORVANE_SIM_LIFETIME_MS=200");
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("Starting korvane_server..."), std::string::npos) << run.output;
}

}  // namespace
