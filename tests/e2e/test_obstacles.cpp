// A drive into an obstacle, on the simulated clock: the body stops against it and never
// enters it. The default robot's tyres cannot hold its motors, so the wheels slip on at the
// grip limit and the odometry, which counts them, believes the drive done; a robot whose tyres
// hold its wheels is stopped by the wheel guard.
#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "ClientRequests.h"
#include "DaemonHarness.h"
#include "FramedClient.h"
#include "Korvane.pb.h"
#include "RobotGeometry.h"
#include "SimBoard.h"
#include "SimulatedCall.h"
#include "SimulatedTime.h"
#include "platform/clock.h"

using namespace korvane_test;

namespace {

const auto* const simulated_time = ::testing::AddGlobalTestEnvironment(new korvane_test::SimulatedTime);

using namespace std::chrono_literals;

constexpr uint8_t LEFT_WHEEL = 3;
const double BODY_RADIUS_M = sim::RobotDescription{}.body.radius_m;

sim::SimBoard& board() {
    return sim::SimBoard::instance();
}

class ObstacleTest : public ::testing::Test {
protected:
    void SetUp() override { start_daemon({true, false, false}); }
};

TEST_F(ObstacleTest, ADriveIntoABoxEndsAgainstItWithTheWheelsSlipping) {
    sim::World world;
    // Its near face 0.4 m ahead: the body's front meets it after 0.31 m of a 1 m drive.
    world.boxes.push_back({0.5, 0.0, 0.2, 0.4, 0.0});
    board().set_world(world);
    const double stop_x_m = 0.4 - BODY_RADIUS_M;
    const int32_t count_before = board().motor_state(LEFT_WHEEL).count;

    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(1.0);
    request.set_velocity_m_s(0.2);
    SimulatedCall motion(FramedClient::unix_socket(), request);
    double furthest_x_m = 0.0;
    while (!motion.answered_after(5ms)) {
        furthest_x_m = std::max(furthest_x_m, board().truth().pose.x_m);
    }
    const auto response = motion.finish();
    const sim::Pose pose = board().truth().pose;
    std::cout << "stopped at x = " << pose.x_m << " m, furthest " << furthest_x_m << " m" << std::endl;

    EXPECT_LE(furthest_x_m, stop_x_m + 1e-9);
    EXPECT_NEAR(pose.x_m, stop_x_m, 1e-4);
    // The wheels turned the whole metre, most of it slipping against the box, and the motion
    // went by them.
    EXPECT_TRUE(response.status().successful()) << response.status().error_message();
    const double left_travel_m =
        (board().motor_state(LEFT_WHEEL).count - count_before) / robotGeometry::TICKS_PER_METRE;
    EXPECT_GT(left_travel_m, 0.95);
}

// A robot whose tyres grip harder than its motors push: against the box its wheels are held,
// and the wheel guard ends the motion before the stall window would.
TEST_F(ObstacleTest, ADriveIntoABoxWithWheelsTheTyresHoldIsStoppedByTheWheelGuard) {
    sim::RobotDescription gripping;
    gripping.body.mass_kg = 3.0;
    gripping.body.grip = 1.0;
    board().use_robot(gripping);
    sim::World world;
    world.boxes.push_back({0.5, 0.0, 0.2, 0.4, 0.0});
    board().set_world(world);
    const auto started = platform::clock().now();

    auto request = make_request<Korvane::DriveDistanceRequest>();
    request.set_distance_m(1.0);
    request.set_velocity_m_s(0.2);
    const auto response = unix_motion(request);
    const double seconds = std::chrono::duration<double>(platform::clock().now() - started).count();
    std::cout << "ended after " << seconds << " s: " << response.status().error_message() << std::endl;

    EXPECT_FALSE(response.status().successful());
    EXPECT_NE(response.status().error_message().find("does not follow its target"), std::string::npos)
        << response.status().error_message();
    EXPECT_NEAR(board().truth().pose.x_m, 0.4 - BODY_RADIUS_M, 1e-3);
}

}  // namespace
