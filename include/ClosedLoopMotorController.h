#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "PID.h"

/// The single point through which the four motor ports are commanded: open-loop power, or a
/// wheel speed in rad/s held by a PID on the speed-control thread every 4 ms.
class ClosedLoopMotorController {
public:
    enum ControlMode : uint8_t {
        NONE = 0,   // nothing commanded, or released by a tuning run; the loop leaves it alone
        POWER = 1,  // open-loop power; the loop leaves it alone
        SPEED = 2,  // driven from its PID every loop iteration
    };

    static ClosedLoopMotorController& getInstance();

    ClosedLoopMotorController(const ClosedLoopMotorController&) = delete;
    ClosedLoopMotorController& operator=(const ClosedLoopMotorController&) = delete;

    /// Open-loop power in percent, written at once. Throws std::out_of_range for port >= 4.
    void set_power(uint8_t port, double power);
    /// Target wheel speed in rad/s, applied from the next loop iteration. Throws
    /// std::out_of_range for port >= 4 and std::invalid_argument for a target that is not
    /// finite, before anything changes.
    void set_speed(uint8_t port, double speed_ms);
    /// Power 0 on all four ports, which leaves them under power control.
    void stop_all();

    /// Mode and speed target of a port, for the tuning program and tests.
    ControlMode control_mode(uint8_t port);
    double speed_target(uint8_t port);
    /// Number of completed speed-loop iterations that drove at least one port.
    uint64_t speed_loop_iterations() const;

    /// Step response of the drive wheels from 30 to 40 rad/s with a P-only controller. Writes
    /// "time; target; measured" lines of port 3 to the logger "generate_step_response_data"
    /// (a logger already registered under that name is used). Ends with both wheels at power 0
    /// and released from speed control.
    void generate_step_response_data();
    /// Step response with the tuned gains: 2pi, 4pi, then a slow rise from pi, on the logger
    /// "generate_tuned_step_response_data". Ends like generate_step_response_data.
    void generate_tuned_step_response_data();
    /// Turns port 0 until its absolute encoder count reaches turns * ticks_per_turn (rounded
    /// to a whole tick); ends when the count is within a tick or has passed over the target.
    /// Gives up with an error line, leaving port 0 at power 0, when the target is not a finite
    /// 32-bit count or the wheel has not moved for 2 s.
    void calibrate_wheel_ticks(double turns, double ticks_per_turn);

private:
    ClosedLoopMotorController();

    void speed_control_loop();
    void set_drive_wheel_targets(double target);
    void release_drive_wheels();

    std::array<PID, 4> pids;
    std::array<ControlMode, 4> control_modes;
    std::array<double, 4> speed_targets;
    std::thread speed_control_thread;
    std::recursive_mutex speed_control_mutex;
    /// The speed loop sleeps on this while no port is in SPEED mode: whatever puts a port
    /// into SPEED mode notifies it.
    std::condition_variable_any speed_mode_entered;
    std::atomic<uint64_t> iterations{0};
};
