#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "Cache.h"

/// Encoder positions and wheel velocities of the four motor ports, each cached for 2 ms.
///
/// The three reads have independent caches, although two read the same registers: a client that
/// reads ticks/s between two rad/s reads must not change what the speed loop sees, so this
/// stays. The rad/s velocity moves by at most pi/4 per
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
    /// Starts `port`'s rate-limited velocity afresh from the register, for a port entering
    /// speed control: the value it holds is from the last refresh, which may be long ago (while
    /// no port is under speed control nobody refreshes it), and the rate limit would take many
    /// refreshes to leave a speed the wheel no longer has. Two readings are taken and the one
    /// nearer zero is kept (zero if they disagree in sign), so that one corrupted reply cannot
    /// start it at a speed the wheel never had. The other ports get an ordinary refresh.
    void restart_velocity(uint8_t port);

private:
    Encoders();

    /// The eight velocity registers in rad/s, as read.
    static std::array<double, 4> read_velocities_rad_s();
    /// Moves the rate-limited velocities towards `measured`; expects velocity_mutex held.
    void follow_velocities(const std::array<double, 4>& measured);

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
