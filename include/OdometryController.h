#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "Odometry.h"
#include "platform/Condition.h"

/// Dead reckoning from the two drive wheels' encoders, integrated every 4 ms while enabled.
class OdometryController {
public:
    static OdometryController& getInstance();
    /// An instance of its own whose loop is not running, for a test that steps it (step).
    static std::unique_ptr<OdometryController> without_runner();

    OdometryController(const OdometryController&) = delete;
    OdometryController& operator=(const OdometryController&) = delete;

    /// Starts integrating; from a disabled state the wheels' current counts become the
    /// reference, so travel made while disabled is not counted. The pose is not changed.
    void enable();
    /// Stops integrating and zeroes the pose.
    void disable();
    /// Zeroes the pose.
    void reset();
    Odometry get();
    bool is_enabled();

    /// One integration step from the given encoder counts (index = port). The loop calls it
    /// with fresh counts every 4 ms while enabled.
    void integrate(const std::array<int, 4>& encoder_positions);
    /// One step of the loop at `now`: integrates the encoders' present counts while enabled.
    /// Returns whether it did.
    bool step(std::chrono::steady_clock::time_point now);

    /// Go-to motions share this one pose, so only one may run at a time: true if the caller
    /// now holds the motion claim, false if another motion does.
    bool try_claim_motion();
    void release_motion();

private:
    explicit OdometryController(bool start_runner);

    void odometry_loop();
    void take_reference(const std::array<int, 4>& encoder_positions);

    std::thread odometry_thread;
    std::recursive_mutex odometry_mutex;
    Odometry current_odometry;
    bool enabled;
    double last_position_left;
    double last_position_right;
    std::chrono::steady_clock::time_point last_run;
    bool motion_claimed;
    /// The loop sleeps on this while disabled; enable() notifies it.
    platform::Condition enabled_changed;
};
