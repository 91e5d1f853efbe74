#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

/// What fit-model measures of one drive motor with its wheel off the floor.
struct FittedMotor {
    double free_speed_rad_s = 0.0;  // at full duty
    double time_constant_s = 0.0;   // over the steps to 30, 60 and 100 %, weighted by their speeds
    double start_duty = 0.0;        // smallest duty fraction that turns the wheel
    double coast_deceleration_rad_s2 = 0.0;
    double speed_at_30_rad_s = 0.0;
    double speed_at_60_rad_s = 0.0;
};

/// The drive motors and the board's velocity register as fit-model found them.
struct FittedModel {
    FittedMotor right;  // port 0
    FittedMotor left;   // port 3
    double sample_period_s = 0.0;
    int window_samples = 0;
};

/// Measures the drive motors (ports 0 and 3) and the velocity register through the daemon's
/// own classes only (the powers through ClosedLoopMotorController, the registers through
/// Spi), so it runs on the robot as on the simulated board. The
/// drive wheels must turn freely: the robot stands with them off the floor. It drives the
/// wheels open loop: steps to 30, 60 and 100 % with a coast after the last, then a bisection
/// of the duty that starts each wheel. The wheels are stopped on every way out. Progress goes
/// to `progress`; on failure returns false with the reason in `error`. The registers are read
/// every `read_period`, or as fast as the bus allows if that is slower: 0.25 ms resolves a
/// 5 ms time constant and the board's 2 ms sampling.
bool fit_model(FittedModel& model, std::ostream& progress, std::string& error,
               std::chrono::steady_clock::duration read_period = std::chrono::microseconds(250));

/// A key of another robot description to keep beside the fitted ones.
struct CopiedKey {
    std::string section;
    std::string key;
    double value;
};

/// The fitted numbers as a robot description the simulator loads (KORVANE_SIM_ROBOT), with a
/// comment header that says what was measured and at `measured_at`. The `copied` keys of the
/// description `base_name` follow, except those the fit measured.
std::string fitted_description(const FittedModel& model, const std::string& measured_at,
                               const std::string& base_name = "", const std::vector<CopiedKey>& copied = {});
