#include "WheelFollowGuard.h"

#include <cmath>

#include "RobotGeometry.h"

namespace {

// The loop runs every 4 ms; a port unseen for longer left speed control or the loop stood
// still, and what it saw before says nothing about the wheel now.
constexpr auto LONGEST_GAP = std::chrono::milliseconds(100);
// A held wheel's count may still rock by a tick or two under full power.
constexpr int32_t STILL_TICKS = 2;
// A wheel that turns the right way by this much in the second is following as fast as it can.
constexpr double LEAST_TURN_TICKS = robotGeometry::TICKS_PER_TURN;
constexpr double TICKS_PER_RAD = robotGeometry::TICKS_PER_TURN / (2 * robotGeometry::PI);

}  // namespace

WheelFollowGuard::Fault WheelFollowGuard::observe(uint8_t port, std::chrono::steady_clock::time_point now,
                                                  double duty_percent, double target_rad_s, double measured_rad_s,
                                                  const std::function<int32_t()>& read_count) {
    Watch& watch = watches.at(port);
    const double duty_sign = duty_percent > 0 ? 1.0 : -1.0;
    const bool full_duty = std::fabs(duty_percent) >= FULL_DUTY_PERCENT;
    const bool seen_lately = watch.running && now - watch.last_seen <= LONGEST_GAP;
    if (!full_duty || !seen_lately || duty_sign != watch.duty_sign) {
        watch.running = false;
    }
    if (!full_duty) {
        return Fault::NONE;
    }
    if (!watch.running) {
        watch = Watch{true, duty_sign, now, now, read_count(), true, true};
    }
    watch.last_seen = now;
    watch.wrong_sign_throughout = watch.wrong_sign_throughout && measured_rad_s * duty_sign < 0;
    watch.slow_throughout = watch.slow_throughout && std::fabs(measured_rad_s) < std::fabs(target_rad_s) / 4;
    if (now - watch.start < WINDOW) {
        return Fault::NONE;
    }

    // The count, a register apart from the rate-limited velocity, tells what the wheel did over
    // the whole second even while the velocity was still catching up with a fault that came
    // as the second began.
    const int32_t count = read_count();
    const double turned_ticks = static_cast<double>(count - watch.start_count) * duty_sign;
    const double window_s = std::chrono::duration<double>(now - watch.start).count();
    const double quarter_target = std::fabs(target_rad_s) / 4;
    const bool wrong_sign_now = measured_rad_s * duty_sign < 0;
    const bool slow_now = std::fabs(measured_rad_s) < quarter_target;
    const bool counted_slow = turned_ticks < quarter_target * TICKS_PER_RAD * window_s;
    Fault fault = Fault::NONE;
    if (std::abs(count - watch.start_count) <= STILL_TICKS) {
        fault = Fault::COUNT_STILL;
    } else if (watch.wrong_sign_throughout || (wrong_sign_now && turned_ticks < -STILL_TICKS)) {
        fault = Fault::WRONG_SIGN;
    } else if ((watch.slow_throughout || (slow_now && counted_slow)) && turned_ticks < LEAST_TURN_TICKS) {
        fault = Fault::TOO_SLOW;
    }
    // At fault the owner stops the port; else it is saturated but following. Either way the
    // next second is judged on its own.
    watch = Watch{true, duty_sign, now, now, count, true, true};
    if (fault != Fault::NONE) {
        watch.running = false;
    }
    return fault;
}

const char* WheelFollowGuard::reason(Fault fault) {
    switch (fault) {
        case Fault::WRONG_SIGN:
            return "its speed has the wrong sign";
        case Fault::COUNT_STILL:
            return "its encoder count does not change";
        case Fault::TOO_SLOW:
            return "its speed stays under a quarter of its target";
        case Fault::NONE:
            break;
    }
    return "it follows";
}
