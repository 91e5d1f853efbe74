#pragma once

#include <chrono>

/// PID controller evaluated on demand: each call takes its time step from the time it is given
/// (or reads platform::clock()). The setpoint is ramped on the way in; the integral and the output are both kept
/// within +-limit (anti-windup). A step longer than MAX_INTEGRATED_STEP is a gap (the process
/// was frozen or starved), not a measurement: it starts the integration afresh, adding nothing
/// to the integral and having no derivative. Evaluations must be serialised by the owner.
class PID {
public:
    /// All gains and the limit 0: always returns 0.
    PID();
    PID(double P, double I, double D, double ramp, double limit);

    /// Longest step that is integrated: 25 periods of the 4 ms speed loop.
    static constexpr std::chrono::milliseconds MAX_INTEGRATED_STEP{100};

    /// One evaluation at the present time; returns the bounded output.
    double operator()(double setpoint, double process_variable);
    /// One evaluation at `now`, a reading of the steady clock no earlier than the last one.
    double operator()(double setpoint, double process_variable, std::chrono::steady_clock::time_point now);

    double P;
    double I;
    double D;
    /// Largest rate of change of the effective setpoint per second; <= 0 disables the ramp.
    double setpoint_ramp;
    double limit;

private:
    double error_prev;
    double setpoint_prev;
    double integral_prev;
    std::chrono::steady_clock::time_point timestamp_prev;
};
