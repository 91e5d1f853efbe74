#pragma once

#include <chrono>

/// Expiry clock of a group of cached sensor values. Not thread-safe by itself: its owner
/// keeps the expiry test, the refresh and update() of one cache together.
class Cache {
public:
    /// Values stay fresh for 1,000,000 / rate_hz microseconds (truncated); a new cache is expired.
    explicit Cache(int rate_hz);

    /// True when strictly more than the cache duration has passed since the last update().
    bool is_expired() const;
    /// Marks the values as refreshed now.
    void update();

private:
    std::chrono::microseconds cache_duration;
    std::chrono::steady_clock::time_point last_update;
};
