#pragma once

#include <cstdint>

// The robot this daemon drives: which motor ports carry the drive wheels, and the numbers that
// turn encoder ticks and wheel speeds into travel. The daemon, the tuning program and the
// simulated robot's defaults all take them from here.
namespace robotGeometry {

constexpr double PI = 3.141592653589793;

/// The left drive wheel; its count and its speed are used as they are.
constexpr uint8_t LEFT_WHEEL_PORT = 3;
/// The right drive wheel, mounted mirrored: its forward travel counts down.
constexpr uint8_t RIGHT_WHEEL_PORT = 0;
/// Turns the right wheel's count or speed into forward-positive travel, and back.
constexpr double RIGHT_WHEEL_SIGN = -1.0;

/// Distance between the two drive wheels.
constexpr double TRACK_WIDTH_M = 0.14;
constexpr double WHEEL_DIAMETER_M = 0.071;
/// Encoder ticks per turn of a drive wheel: motor encoder times gear ratio.
constexpr double TICKS_PER_TURN = 2770.0;
/// Ticks per metre of a wheel's travel on the floor.
constexpr double TICKS_PER_METRE = TICKS_PER_TURN / (PI * WHEEL_DIAMETER_M);

}  // namespace robotGeometry
