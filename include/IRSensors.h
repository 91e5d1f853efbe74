#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "Cache.h"

/// The five IR distance sensors: emitters switched together, raw 16-bit readings cached 4 ms.
class IRSensors {
public:
    static IRSensors& getInstance();

    IRSensors(const IRSensors&) = delete;
    IRSensors& operator=(const IRSensors&) = delete;

    /// Switches all five emitters on in one write.
    static void enable();
    /// Switches all five emitters off in one write.
    static void disable();

    /// Readings of sensors 1 .. 5, at most 4 ms old.
    std::array<uint16_t, 5> read();

private:
    IRSensors();

    static void set_emitters(uint8_t state);

    Cache cache;
    std::array<uint16_t, 5> cached_values;
    // Keeps one refresh whole against other readers; taken before the SPI lock.
    std::mutex refresh_mutex;
};
