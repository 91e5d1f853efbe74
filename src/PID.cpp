#include "PID.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "platform/clock.h"
PID::PID() : PID(0.0, 0.0, 0.0, 0.0, 0.0) {}

PID::PID(double P, double I, double D, double ramp, double limit)
    : P(P),
      I(I),
      D(D),
      setpoint_ramp(ramp),
      limit(limit),
      error_prev(0.0),
      setpoint_prev(0.0),
      integral_prev(0.0),
      timestamp_prev(platform::clock().now()) {}

double PID::operator()(double setpoint, double process_variable) {
    return (*this)(setpoint, process_variable, platform::clock().now());
}

double PID::operator()(double setpoint, double process_variable, std::chrono::steady_clock::time_point timestamp_now) {
    const double delta_seconds =
        std::chrono::duration<double, std::micro>(timestamp_now - timestamp_prev).count() / 1e6;

    // Two evaluations at the same clock reading would divide by zero below. Such a step holds
    // the ramped setpoint, adds nothing to the integral, has no derivative and keeps the old
    // clock, so the next real step covers the whole interval.
    const bool usable_step = delta_seconds > 0.0;
    // After a freeze of the process (a stopped daemon, a starved thread) the error of one
    // instant would be integrated over the whole gap and drive full power on resuming.
    const bool integrated_step = usable_step && timestamp_now - timestamp_prev <= MAX_INTEGRATED_STEP;

    if (setpoint_ramp > 0 && usable_step) {
        const double setpoint_rate = (setpoint - setpoint_prev) / delta_seconds;
        if (setpoint_rate > setpoint_ramp) {
            setpoint = setpoint_prev + setpoint_ramp * delta_seconds;
        } else if (setpoint_rate < -setpoint_ramp) {
            setpoint = setpoint_prev - setpoint_ramp * delta_seconds;
        }
    } else if (setpoint_ramp > 0) {
        setpoint = setpoint_prev;
    }

    const double error = setpoint - process_variable;
    const double proportional = P * error;
    double integral = integral_prev;
    double derivative = 0.0;
    if (integrated_step) {
        integral = integral_prev + (I * delta_seconds * 0.5) * (error_prev + error);
        derivative = D * ((error - error_prev) / delta_seconds);
    }
    integral = std::clamp(integral, -limit, limit);

    double output = proportional + integral + derivative;
    output = std::clamp(output, -limit, limit);

    spdlog::debug(
        FMT_STRING(
            "PID: E{:03.4f} P{:03.4f} I{:03.4f} D{:03.4f} O{:03.4f} EP{:03.4f} DS{:03.4f}, SP{:03.4f} PV{:03.4f}"),
        error, proportional, integral, derivative, output, error_prev, delta_seconds, setpoint, process_variable);

    integral_prev = integral;
    setpoint_prev = setpoint;
    if (usable_step) {
        error_prev = error;
        timestamp_prev = timestamp_now;
    }
    return output;
}
