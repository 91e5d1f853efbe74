#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "Cache.h"

/// Encoder positions and wheel velocities of the four motor ports, each cached for 2 ms.
///
/// The three reads have independent caches. The rad/s velocity moves by at most pi/4 per
/// refresh, so a single corrupted register value cannot throw the speed loop.
class Encoders {
public:
    static Encoders& getInstance();

    Encoders(const Encoders&) = delete;
    Encoders& operator=(const Encoders&) = delete;

    /// Encoder ticks of motors 1 .. 4 (ports 0 .. 3).
    std::array<int, 4> get_positions();
    /// Rate-limited wheel velocities in rad/s, index = port.
    std::array<double, 4> get_velocities_rad_s();
    /// Raw velocities in ticks/s, index = port.
    std::array<double, 4> get_velocities_ticks_s();

private:
    Encoders();

    Cache position_cache;
    Cache velocity_cache;
    Cache ticks_cache;
    std::array<int, 4> cached_positions;
    std::array<double, 4> cached_velocities_rad_s;
    std::array<double, 4> cached_velocities_ticks_s;

    // One guard per operation keeps each refresh whole; taken after the controllers' locks
    // and before the SPI lock.
    std::mutex position_mutex;
    std::mutex velocity_mutex;
    std::mutex ticks_mutex;
};
