/*
 * Switches the five IR emitters together and reads the five sensor values over SPI. read() holds
 * its mutex from the expiry check to the cache update, so callers arriving together share one
 * refresh and get copies of the same values.
 */
#include "IRSensors.h"

#include "mathUtils.h"
#include "spi.h"

namespace {
constexpr int IR_CACHE_RATE_HZ = 250;
constexpr int SENSOR_COUNT = 5;
}  // namespace

IRSensors& IRSensors::getInstance() {
    // Never destroyed: detached threads may still use it while the process exits.
    static IRSensors* instance = new IRSensors();
    return *instance;
}

IRSensors::IRSensors() : cache(IR_CACHE_RATE_HZ), cached_values{} {}

void IRSensors::set_emitters(uint8_t state) {
    uint8_t buffer[SENSOR_COUNT];
    for (auto& value : buffer) {
        value = state;
    }
    Spi::getInstance().write_array(board::IR_1_LED, SENSOR_COUNT, buffer);
}

void IRSensors::enable() {
    set_emitters(1);
}

void IRSensors::disable() {
    set_emitters(0);
}

std::array<uint16_t, 5> IRSensors::read() {
    std::lock_guard<std::mutex> lock(refresh_mutex);
    if (cache.is_expired()) {
        uint8_t buffer[2 * SENSOR_COUNT] = {};
        Spi::getInstance().read_array(board::IR_1_H, 2 * SENSOR_COUNT, buffer);
        for (int i = 0; i < SENSOR_COUNT; ++i) {
            // Each value takes two bytes, so index 3 is built from bytes 6 and 7.
            cached_values[i] = mathUtils::from_bytes<uint16_t>(buffer + 2 * i, 2);
        }
        cache.update();
    }
    return cached_values;
}
