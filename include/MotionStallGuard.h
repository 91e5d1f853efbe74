#pragma once

#include <chrono>

/// A motion that no longer closes in on its target (a speed too small to turn the wheels, a
/// held wheel, another client fighting over them) would otherwise hold its server for ever.
/// It has stalled once the remaining amount has not shrunk by `least_progress` for WINDOW.
class MotionStallGuard {
public:
    static constexpr std::chrono::seconds WINDOW{2};

    MotionStallGuard(double remaining, double least_progress, std::chrono::steady_clock::time_point start);

    /// Throws std::runtime_error "Motion stalled" when the motion has stalled at `now`.
    void check(double remaining, std::chrono::steady_clock::time_point now);

private:
    double closest;
    double least_progress;
    std::chrono::steady_clock::time_point last_progress;
};
