#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PID.h"
#include "WheelFollowGuard.h"
#include "platform/Condition.h"

/// The single point through which the four motor ports are commanded: open-loop power, or a
/// wheel speed in rad/s held by a PID on the speed-control thread every 4 ms.
///
/// A port under speed control whose wheel does not follow its target (WheelFollowGuard) is set
/// to power 0 with one error line; its target is dropped, and a motion that holds it ends, until
/// a client commands the port again.
class ClosedLoopMotorController {
public:
    enum ControlMode : uint8_t {
        NONE = 0,   // nothing commanded, or released by a tuning run; the loop leaves it alone
        POWER = 1,  // open-loop power; the loop leaves it alone
        SPEED = 2,  // driven from its PID every loop iteration
    };

    /// Target speeds of the two drive wheels in rad/s: port 0 (right, negated for forward)
    /// and port 3 (left).
    struct DriveWheelSpeeds {
        double right_rad_s;
        double left_rad_s;
    };

    /// A go-to motion's right to command the drive wheels, taken when the motion starts. A
    /// client's command for a drive wheel withdraws it for that wheel, so the motion can never
    /// write over what the client asked for.
    struct MotionLease {
        uint64_t right_commands_seen;
        uint64_t left_commands_seen;
    };

    /// One stage of a step-response run: the drive wheels' target and how many samples are
    /// taken at it.
    struct StepResponseStage {
        double target_rad_s;
        int samples;
        /// Added to the target after each sample, for a slow rise instead of a step.
        double rise_per_sample_rad_s;
    };

    /// A step-response run: the logger its samples go to, the gains installed on both drive
    /// wheels, how long the wheels settle at the first stage's target before sampling starts,
    /// and the stages in order, on one time base.
    struct StepResponseRoutine {
        const char* logger_name;
        double p;
        double i;
        double d;
        double ramp;
        double limit;
        std::chrono::milliseconds settle_time;
        std::vector<StepResponseStage> stages;

        /// Sample lines the run writes.
        size_t sample_count() const;
    };

    /// The runs of generate_step_response_data and generate_tuned_step_response_data.
    static const StepResponseRoutine& step_response_routine();
    static const StepResponseRoutine& tuned_step_response_routine();

    static ClosedLoopMotorController& getInstance();
    /// An instance of its own whose speed loop is not running, for a test that steps it (step).
    /// It commands the same board as the one getInstance returns.
    static std::unique_ptr<ClosedLoopMotorController> without_runner();

    ClosedLoopMotorController(const ClosedLoopMotorController&) = delete;
    ClosedLoopMotorController& operator=(const ClosedLoopMotorController&) = delete;

    /// A client's open-loop power in percent, written at once. Throws std::out_of_range for
    /// port >= 4. On port 0 or 3 it ends a running motion's hold on that wheel.
    void set_power(uint8_t port, double power);
    /// A client's target wheel speed in rad/s, applied from the next loop iteration. Throws
    /// std::out_of_range for port >= 4 and std::invalid_argument for a target that is not
    /// finite, before anything changes. On port 0 or 3 it ends a running motion's hold on that
    /// wheel.
    void set_speed(uint8_t port, double speed_ms);
    /// A client's targets for both drive wheels at once: both are checked before either is
    /// stored (std::invalid_argument for one that is not finite). Ends a running motion's hold
    /// on both wheels.
    void set_drive_wheel_speeds(const DriveWheelSpeeds& speeds);
    /// Both drive wheels' targets, read together.
    DriveWheelSpeeds drive_wheel_speed_targets();
    /// Power 0 on all four ports, which leaves them under power control. The watchdog's stop:
    /// a running motion keeps its hold on the wheels and commands them again.
    void stop_all();
    /// Power 0 on all four ports, then every later command is ignored: nothing may turn a
    /// wheel again while the process ends.
    void stop_and_hold();

    /// Takes the drive wheels for a motion, from now until a client commands one of them or one
    /// is stopped for not following its target. Taking them commands them again.
    MotionLease lease_drive_wheels();
    /// Whether no client has commanded either drive wheel since the lease was taken, and
    /// neither was stopped for not following its target.
    bool lease_held(const MotionLease& lease);
    /// Whether the port was set to power 0 for not following its target and not commanded since.
    bool stopped_for_not_following(uint8_t port);
    /// A motion's targets for both drive wheels, checked as set_drive_wheel_speeds does; stored
    /// only if no client has commanded either wheel since the lease was taken. Returns whether
    /// they were.
    bool set_drive_wheel_speeds(const MotionLease& lease, const DriveWheelSpeeds& speeds);
    /// A motion's stop steps: speed 0 or power 0 on each drive wheel that no client has
    /// commanded since the lease was taken.
    void hold_drive_wheels_at_zero_speed(const MotionLease& lease);
    void drive_wheels_to_zero_power(const MotionLease& lease);

    /// Mode and speed target of a port, for the tuning program and tests.
    ControlMode control_mode(uint8_t port);
    double speed_target(uint8_t port);
    /// Number of completed speed-loop iterations that drove at least one port.
    uint64_t speed_loop_iterations() const;
    /// One speed-loop iteration at `now`: each port under speed control gets the power its PID
    /// computes at `now` from the measured velocity, and is watched by the follow guard at
    /// `now`. Returns false, doing nothing, while no port is under speed control.
    bool step(std::chrono::steady_clock::time_point now);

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
    explicit ClosedLoopMotorController(bool start_runner);

    void speed_control_loop();
    void run_step_response(const StepResponseRoutine& routine);
    void set_drive_wheel_targets(double target);
    void release_drive_wheels();
    void write_power(uint8_t port, double power);
    // These expect the caller to hold speed_control_mutex.
    /// Stops the port if it has not followed its target for too long (WheelFollowGuard).
    void guard_wheel(uint8_t port, std::chrono::steady_clock::time_point now, double power, double measured_rad_s);
    bool speed_controlled() const;
    void store_speed_target(uint8_t port, double speed_ms);
    void count_client_command(uint8_t port);
    bool wheel_leased(uint8_t port, const MotionLease& lease) const;

    std::array<PID, 4> pids;
    std::array<ControlMode, 4> control_modes;
    std::array<double, 4> speed_targets;
    std::thread speed_control_thread;
    std::recursive_mutex speed_control_mutex;
    /// The speed loop sleeps on this while no port is in SPEED mode: whatever puts a port
    /// into SPEED mode notifies it.
    platform::Condition speed_mode_entered;
    std::atomic<uint64_t> iterations{0};
    // Client commands per port since start; a lease is held while they stay as it saw them.
    std::array<uint64_t, 4> client_commands{};
    WheelFollowGuard follow_guard;
    // Set when the guard stops a port; cleared by the next command for it.
    std::array<bool, 4> stopped_by_guard{};
    // Set by stop_and_hold: every later command is ignored.
    bool stopped_for_exit = false;
};
