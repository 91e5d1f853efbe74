#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

/// Watches the ports under speed control for a wheel that does not follow its target. A
/// reversed or dead encoder, a reversed motor or a jammed wheel all drive the speed PID to full
/// duty and keep it there, for as long as the loop runs.
///
/// A port is at fault once it has run at full duty (|duty| >= 95 %, one direction) for a whole
/// second on the daemon's clock and, over that second,
/// - its encoder count did not change, or
/// - its speed had the wrong sign (against the duty): the measured speed throughout, or the
///   count's travel over the second and the measured speed at its end, or
/// - its speed stayed under a quarter of its target (the measured speed throughout, or the
///   count's travel and the measured speed at the end) while the count moved by less than a
///   turn of the wheel.
/// A wheel at full duty that turns the right way by a turn a second or more is only saturated
/// (its target lies beyond the motor's top speed) and is left alone; its watch starts again.
/// The count is a register apart from the velocity, which the encoder reading rate-limits; it
/// is read only at the start and at the end of such a second, and carries the judgement while
/// the velocity still catches up with a fault that came as the second began.
class WheelFollowGuard {
public:
    enum class Fault : uint8_t {
        NONE,
        WRONG_SIGN,
        COUNT_STILL,
        TOO_SLOW,
    };

    static constexpr double FULL_DUTY_PERCENT = 95.0;
    static constexpr std::chrono::seconds WINDOW{1};

    /// One loop iteration of a port under speed control: the duty just written, the target and
    /// the measured speed in rad/s, and how to read the port's encoder count. Returns the fault
    /// once the port has shown it for a whole second (then its watch starts again), else NONE.
    /// A port not seen for longer than a few loop iterations starts a new watch.
    Fault observe(uint8_t port, std::chrono::steady_clock::time_point now, double duty_percent, double target_rad_s,
                  double measured_rad_s, const std::function<int32_t()>& read_count);

    /// What the error line says about the wheel, e.g. "its speed has the wrong sign".
    static const char* reason(Fault fault);

private:
    struct Watch {
        bool running = false;
        double duty_sign = 0.0;
        std::chrono::steady_clock::time_point start{};
        std::chrono::steady_clock::time_point last_seen{};
        int32_t start_count = 0;
        bool wrong_sign_throughout = false;
        bool slow_throughout = false;
    };

    std::array<Watch, 4> watches{};
};
