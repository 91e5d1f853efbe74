#pragma once

#include <thread>

#include "platform/clock.h"

namespace platform {

/// The system's monotonic clock and the thread sleeps of the standard library.
class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace platform
