#include "Cache.h"

#include "platform/clock.h"
Cache::Cache(int rate_hz) : cache_duration(1000000 / rate_hz), last_update(std::chrono::steady_clock::time_point{}) {}

bool Cache::is_expired() const {
    return platform::clock().now() - last_update > cache_duration;
}

void Cache::update() {
    last_update = platform::clock().now();
}
