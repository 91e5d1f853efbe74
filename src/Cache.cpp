#include "Cache.h"

#include "platform/clock.h"
// The integer division truncates (3 Hz is 333,333 µs): the rates of the encoders and sensors
// are given in hertz by their callers, and their refresh instants follow from this figure.
Cache::Cache(int rate_hz) : cache_duration(1000000 / rate_hz), last_update(std::chrono::steady_clock::time_point{}) {}

bool Cache::is_expired() const {
    return platform::clock().now() - last_update > cache_duration;
}

void Cache::update() {
    last_update = platform::clock().now();
}
