/*
 * Reads the encoder counts and speeds of the four motor ports over SPI and serves them from three
 * caches, one for each form of reading. Each getter holds its own mutex, goes to the bus only once
 * its cache has expired, and returns a copy of the cached array. The rad/s speeds also pass
 * through a limit on their change per refresh, so after a sudden change they trail the raw tick
 * speeds.
 */
#include "Encoders.h"

#include <cmath>

#include "RobotGeometry.h"
#include "mathUtils.h"
#include "spi.h"

namespace {
constexpr int ENCODER_CACHE_RATE_HZ = 500;
constexpr int PORT_COUNT = 4;
constexpr double MAX_VELOCITY_CHANGE_RAD_S = robotGeometry::PI / 4;  // per refresh
}  // namespace

Encoders& Encoders::getInstance() {
    // Never destroyed: detached threads may still use it while the process exits.
    static Encoders* instance = new Encoders();
    return *instance;
}

Encoders::Encoders()
    : position_cache(ENCODER_CACHE_RATE_HZ),
      velocity_cache(ENCODER_CACHE_RATE_HZ),
      ticks_cache(ENCODER_CACHE_RATE_HZ),
      cached_positions{},
      cached_velocities_rad_s{},
      cached_velocities_ticks_s{} {}

std::array<int, 4> Encoders::get_positions() {
    std::lock_guard<std::mutex> lock(position_mutex);
    if (position_cache.is_expired()) {
        uint8_t buffer[4 * PORT_COUNT] = {};
        Spi::getInstance().read_array(board::MOTOR_1_POS_B3, 4 * PORT_COUNT, buffer);
        for (int i = 0; i < PORT_COUNT; ++i) {
            cached_positions[i] = mathUtils::from_bytes<int32_t>(buffer + 4 * i, 4);
        }
        position_cache.update();
    }
    return cached_positions;
}

std::array<double, 4> Encoders::read_velocities_rad_s() {
    uint8_t buffer[2 * PORT_COUNT] = {};
    Spi::getInstance().read_array(board::MOTOR_1_VEL_H, 2 * PORT_COUNT, buffer);
    std::array<double, 4> velocities{};
    for (int i = 0; i < PORT_COUNT; ++i) {
        const double velocity_ticks_s = mathUtils::from_bytes<int16_t>(buffer + 2 * i, 2);
        const double velocity_rot_s = velocity_ticks_s / robotGeometry::TICKS_PER_TURN;
        velocities[i] = (velocity_rot_s * 2) * robotGeometry::PI;
    }
    return velocities;
}

// Moves each cached speed towards its measurement by at most PI/4 rad/s. From 0 with a steady
// measurement of 2.0 the cache goes 0.785, 1.571, 2.0 over three refreshes; calls served from the
// cache don't advance it. The caller must hold velocity_mutex.
void Encoders::follow_velocities(const std::array<double, 4>& measured) {
    for (int i = 0; i < PORT_COUNT; ++i) {
        double change = measured[i] - cached_velocities_rad_s[i];
        change = mathUtils::limit_max(change, -MAX_VELOCITY_CHANGE_RAD_S, MAX_VELOCITY_CHANGE_RAD_S);
        cached_velocities_rad_s[i] += change;
    }
}

std::array<double, 4> Encoders::get_velocities_rad_s() {
    std::lock_guard<std::mutex> lock(velocity_mutex);
    if (velocity_cache.is_expired()) {
        follow_velocities(read_velocities_rad_s());
        velocity_cache.update();
    }
    return cached_velocities_rad_s;
}

// Sets one port's speed without the change limit, from two fresh reads taken whatever the cache's
// age. Reads of 3.0 and 2.5 give 2.5, the one nearer zero; 3.0 and -0.5 disagree in sign and give
// 0. The other ports follow the second read under the usual limit.
void Encoders::restart_velocity(uint8_t port) {
    std::lock_guard<std::mutex> lock(velocity_mutex);
    const auto first = read_velocities_rad_s();
    const auto second = read_velocities_rad_s();
    follow_velocities(second);
    // at() throws for a port above 3, before the unchecked indexing can use it.
    const double nearer_zero = std::fabs(first.at(port)) < std::fabs(second.at(port)) ? first[port] : second[port];
    cached_velocities_rad_s[port] = first[port] * second[port] > 0.0 ? nearer_zero : 0.0;
    velocity_cache.update();
}

std::array<double, 4> Encoders::get_velocities_ticks_s() {
    std::lock_guard<std::mutex> lock(ticks_mutex);
    if (ticks_cache.is_expired()) {
        uint8_t buffer[2 * PORT_COUNT] = {};
        Spi::getInstance().read_array(board::MOTOR_1_VEL_H, 2 * PORT_COUNT, buffer);
        for (int i = 0; i < PORT_COUNT; ++i) {
            cached_velocities_ticks_s[i] = mathUtils::from_bytes<int16_t>(buffer + 2 * i, 2);
        }
        ticks_cache.update();
    }
    return cached_velocities_ticks_s;
}
