#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "RobotGeometry.h"

// Noise the same on every run: each draw is a pure function of a key that the caller builds
// from a fixed seed and what the draw is for (a sample, a sensor, an event).
namespace sim::seeded {

inline uint64_t mix(uint64_t value) {
    // splitmix64's finaliser: cheap, and every input bit reaches every output bit.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

/// 0 .. 1 (never 1), evenly.
inline double unit_noise(uint64_t key) {
    return static_cast<double>(mix(key) >> 11) / 9007199254740992.0;
}

/// Standard normal (Box-Muller), cut at four deviations so that one sample cannot run away.
inline double normal_noise(uint64_t key) {
    const double radius = std::sqrt(-2.0 * std::log(1.0 - unit_noise(mix(key ^ 0x1))));
    const double angle = 2.0 * robotGeometry::PI * unit_noise(mix(key ^ 0x2));
    return std::clamp(radius * std::cos(angle), -4.0, 4.0);
}

}  // namespace sim::seeded
