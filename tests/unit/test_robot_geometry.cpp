#include <gtest/gtest.h>

#include "RobotGeometry.h"

namespace {

// The odometry divides by exactly this value; deriving it from the wheel must not move it by
// even one unit in the last place.
TEST(RobotGeometry, TicksPerMetreIsTheDivisorTheOdometryAlwaysUsed) {
    EXPECT_EQ(robotGeometry::TICKS_PER_METRE, 12418.568799001412);
}

TEST(RobotGeometry, PiIsTheDoubleNearestPi) {
    EXPECT_EQ(robotGeometry::PI, 3.141592653589793);
}

// The speed ramp, the encoders' rate limit and the turn's constants are fractions of pi; each
// must be the very double the daemon has always computed with.
TEST(RobotGeometry, FractionsOfPiAreTheLiteralsTheyReplaced) {
    using robotGeometry::PI;
    EXPECT_EQ(4 * PI, 12.566370614359172);
    EXPECT_EQ(PI / 2, 1.5707963267948966);
    EXPECT_EQ(PI / 4, 0.7853981633974483);
    EXPECT_EQ(PI / 180, 0.017453292519943295);
    EXPECT_EQ(0.5 * (PI / 180), 0.008726646259971648);
}

TEST(RobotGeometry, DriveWheelPorts) {
    EXPECT_EQ(robotGeometry::LEFT_WHEEL_PORT, 3);
    EXPECT_EQ(robotGeometry::RIGHT_WHEEL_PORT, 0);
    EXPECT_EQ(robotGeometry::RIGHT_WHEEL_SIGN, -1.0);
}

}  // namespace
