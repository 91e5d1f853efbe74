#pragma once

#include "platform/clock.h"

namespace sim {

/// Simulated time that runs `factor` times faster than the steady clock, from the moment the
/// clock is made. Every sleep is a real sleep of its length divided by the factor.
class ScaledClock final : public platform::Clock {
public:
    explicit ScaledClock(double factor);

    time_point now() override;
    void sleep_until(time_point deadline) override;

    double factor() const { return speedup; }

private:
    double speedup;
    time_point origin;
};

}  // namespace sim
