#pragma once

#include <chrono>

/// PID controller evaluated on demand: each call measures the real time step on the steady
/// clock. The setpoint is ramped on the way in; the integral and the output are both kept
/// within +-limit (anti-windup). Evaluations must be serialised by the owner.
class PID {
public:
    /// All gains and the limit 0: always returns 0.
    PID();
    PID(double P, double I, double D, double ramp, double limit);

    /// One evaluation; returns the bounded output.
    double operator()(double setpoint, double process_variable);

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
