#include "ClosedLoopMotorController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "Encoders.h"
#include "Motors.h"
#include "RobotGeometry.h"
#include "ServiceWatchdog.h"
#include "mathUtils.h"
#include "platform/clock.h"

namespace {

constexpr auto SPEED_LOOP_SLEEP = std::chrono::microseconds(4000);

// Speed-mode controller: P 15, I 5, no D, setpoint ramp 4pi rad/s^2, output +-100 percent.
constexpr double SPEED_P = 15.0;
constexpr double SPEED_I = 5.0;
constexpr double SPEED_D = 0.0;
constexpr double SPEED_RAMP = 4 * robotGeometry::PI;
constexpr double SPEED_LIMIT = 100.0;

using robotGeometry::LEFT_WHEEL_PORT;
using robotGeometry::PI;
using robotGeometry::RIGHT_WHEEL_PORT;

// The step-response loggers print the sample values alone. A logger of the same name left by
// an earlier run (or registered by the caller to catch the samples) is used as it is.
std::shared_ptr<spdlog::logger> sample_logger(const std::string& name) {
    auto logger = spdlog::get(name);
    if (!logger) {
        logger = spdlog::stdout_color_mt(name);
    }
    logger->set_pattern("%v");
    return logger;
}

// A NaN target would make the PID's integral NaN for good, so the wheel would coast until the
// port left speed control; an infinite one would ramp the setpoint without end.
void require_finite_speed(double speed_rad_s) {
    if (!std::isfinite(speed_rad_s)) {
        throw std::invalid_argument("Invalid motor speed specified. Should be a finite number of rad/s");
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(platform::clock().now() - start).count() / 1e6;
}

void sample_step(spdlog::logger& logger, std::chrono::steady_clock::time_point start_time, double input) {
    platform::clock().sleep_for(std::chrono::milliseconds(3));
    const double delta_seconds = seconds_since(start_time);
    const double output = Encoders::getInstance().get_velocities_rad_s()[LEFT_WHEEL_PORT];
    logger.info("{:03.4f}; {:03.4f}; {:03.4f}", delta_seconds, input, output);
}

}  // namespace

ClosedLoopMotorController& ClosedLoopMotorController::getInstance() {
    // Never destroyed: its detached thread runs until the very end of the process.
    static ClosedLoopMotorController* instance = new ClosedLoopMotorController(true);
    return *instance;
}

std::unique_ptr<ClosedLoopMotorController> ClosedLoopMotorController::without_runner() {
    return std::unique_ptr<ClosedLoopMotorController>(new ClosedLoopMotorController(false));
}

ClosedLoopMotorController::ClosedLoopMotorController(bool start_runner)
    : pids{}, control_modes{NONE, NONE, NONE, NONE}, speed_targets{0.0, 0.0, 0.0, 0.0} {
    if (start_runner) {
        speed_control_thread = platform::clock().start_thread([this] { speed_control_loop(); });
        speed_control_thread.detach();
    }
}

void ClosedLoopMotorController::set_power(uint8_t port, double power) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    count_client_command(port);
    write_power(port, power);
}

void ClosedLoopMotorController::set_speed(uint8_t port, double speed_ms) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    // A port out of range is the first fault reported, as for every other command.
    static_cast<void>(control_modes.at(port));
    require_finite_speed(speed_ms);
    count_client_command(port);
    store_speed_target(port, speed_ms);
}

void ClosedLoopMotorController::set_drive_wheel_speeds(const DriveWheelSpeeds& speeds) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    require_finite_speed(speeds.right_rad_s);
    require_finite_speed(speeds.left_rad_s);
    count_client_command(RIGHT_WHEEL_PORT);
    count_client_command(LEFT_WHEEL_PORT);
    store_speed_target(RIGHT_WHEEL_PORT, speeds.right_rad_s);
    store_speed_target(LEFT_WHEEL_PORT, speeds.left_rad_s);
}

ClosedLoopMotorController::DriveWheelSpeeds ClosedLoopMotorController::drive_wheel_speed_targets() {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    return {speed_targets.at(RIGHT_WHEEL_PORT), speed_targets.at(LEFT_WHEEL_PORT)};
}

void ClosedLoopMotorController::stop_all() {
    for (uint8_t port = 0; port < 4; ++port) {
        write_power(port, 0.0);
    }
}

void ClosedLoopMotorController::stop_and_hold() {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    stop_all();
    stopped_for_exit = true;
}

ClosedLoopMotorController::MotionLease ClosedLoopMotorController::lease_drive_wheels() {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    stopped_by_guard.at(RIGHT_WHEEL_PORT) = false;
    stopped_by_guard.at(LEFT_WHEEL_PORT) = false;
    return {client_commands.at(RIGHT_WHEEL_PORT), client_commands.at(LEFT_WHEEL_PORT)};
}

bool ClosedLoopMotorController::lease_held(const MotionLease& lease) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    return wheel_leased(RIGHT_WHEEL_PORT, lease) && wheel_leased(LEFT_WHEEL_PORT, lease);
}

bool ClosedLoopMotorController::set_drive_wheel_speeds(const MotionLease& lease, const DriveWheelSpeeds& speeds) {
    // Under the lock from check to store, so a client's command is either written over by this
    // one pass of the motion or never at all.
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    if (!lease_held(lease)) {
        return false;
    }
    require_finite_speed(speeds.right_rad_s);
    require_finite_speed(speeds.left_rad_s);
    store_speed_target(RIGHT_WHEEL_PORT, speeds.right_rad_s);
    store_speed_target(LEFT_WHEEL_PORT, speeds.left_rad_s);
    return true;
}

void ClosedLoopMotorController::hold_drive_wheels_at_zero_speed(const MotionLease& lease) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    for (uint8_t port : {RIGHT_WHEEL_PORT, LEFT_WHEEL_PORT}) {
        if (wheel_leased(port, lease)) {
            store_speed_target(port, 0.0);
        }
    }
}

void ClosedLoopMotorController::drive_wheels_to_zero_power(const MotionLease& lease) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    for (uint8_t port : {RIGHT_WHEEL_PORT, LEFT_WHEEL_PORT}) {
        if (wheel_leased(port, lease)) {
            write_power(port, 0.0);
        }
    }
}

void ClosedLoopMotorController::write_power(uint8_t port, double power) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    if (stopped_for_exit) {
        return;
    }
    control_modes.at(port) = POWER;
    Motors::set_power(port, power);
}

void ClosedLoopMotorController::store_speed_target(uint8_t port, double speed_ms) {
    if (stopped_for_exit) {
        return;
    }
    const ControlMode mode = control_modes.at(port);
    speed_targets.at(port) = speed_ms;
    if (mode != SPEED) {
        // Nobody read the port's speed while it was out of speed control; the last reading may
        // be of the speed it had at a stop and would drive a resting wheel backwards.
        Encoders::getInstance().restart_velocity(port);
        pids.at(port) = PID(SPEED_P, SPEED_I, SPEED_D, SPEED_RAMP, SPEED_LIMIT);
        control_modes.at(port) = SPEED;
        speed_mode_entered.notify_all();
    }
}

void ClosedLoopMotorController::count_client_command(uint8_t port) {
    ++client_commands.at(port);
    stopped_by_guard.at(port) = false;
}

bool ClosedLoopMotorController::wheel_leased(uint8_t port, const MotionLease& lease) const {
    const uint64_t seen = port == RIGHT_WHEEL_PORT ? lease.right_commands_seen : lease.left_commands_seen;
    return client_commands.at(port) == seen && !stopped_by_guard.at(port);
}

bool ClosedLoopMotorController::stopped_for_not_following(uint8_t port) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    return stopped_by_guard.at(port);
}

void ClosedLoopMotorController::guard_wheel(uint8_t port, std::chrono::steady_clock::time_point now, double power,
                                            double measured_rad_s) {
    const auto fault = follow_guard.observe(port, now, power, speed_targets.at(port), measured_rad_s,
                                            [port] { return Encoders::getInstance().get_positions().at(port); });
    if (fault == WheelFollowGuard::Fault::NONE) {
        return;
    }
    spdlog::error("Wheel on port {} does not follow its target: {}; power 0 until commanded again",
                  static_cast<unsigned>(port), WheelFollowGuard::reason(fault));
    write_power(port, 0.0);
    speed_targets.at(port) = 0.0;
    stopped_by_guard.at(port) = true;
}

ClosedLoopMotorController::ControlMode ClosedLoopMotorController::control_mode(uint8_t port) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    return control_modes.at(port);
}

double ClosedLoopMotorController::speed_target(uint8_t port) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    return speed_targets.at(port);
}

uint64_t ClosedLoopMotorController::speed_loop_iterations() const {
    return iterations.load();
}

bool ClosedLoopMotorController::speed_controlled() const {
    return std::find(control_modes.begin(), control_modes.end(), SPEED) != control_modes.end();
}

bool ClosedLoopMotorController::step(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    if (!speed_controlled()) {
        return false;
    }
    const auto speeds_rad_s = Encoders::getInstance().get_velocities_rad_s();
    for (uint8_t i = 0; i < 4; ++i) {
        if (control_modes[i] == SPEED) {
            spdlog::debug(FMT_STRING("CLMC: {}"), static_cast<unsigned>(i));
            const double power = pids[i](speed_targets[i], speeds_rad_s[i], now);
            Motors::set_power(i, power);
            guard_wheel(i, now, power, speeds_rad_s[i]);
        }
    }
    iterations.fetch_add(1);
    return true;
}

void ClosedLoopMotorController::speed_control_loop() {
    const auto sleep_duration = SPEED_LOOP_SLEEP;
    while (true) {
        platform::clock().sleep_for(sleep_duration);
        std::unique_lock<std::recursive_mutex> lock(speed_control_mutex);
        // An idle robot must not cost a wake-up every 4 ms: with no port under speed control
        // the loop sleeps until a command puts one there, and works at once when it does.
        ServiceWatchdog::wait_for_work(speed_mode_entered, lock, [this] { return speed_controlled(); });
        step(platform::clock().now());
    }
}

void ClosedLoopMotorController::set_drive_wheel_targets(double target) {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    speed_targets.at(LEFT_WHEEL_PORT) = target;
    speed_targets.at(RIGHT_WHEEL_PORT) = robotGeometry::RIGHT_WHEEL_SIGN * target;
}

void ClosedLoopMotorController::release_drive_wheels() {
    std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
    speed_targets.at(LEFT_WHEEL_PORT) = 0.0;
    speed_targets.at(RIGHT_WHEEL_PORT) = 0.0;
    control_modes.at(LEFT_WHEEL_PORT) = NONE;
    control_modes.at(RIGHT_WHEEL_PORT) = NONE;
    // The loop no longer drives these ports; leave them at rest rather than at its last power.
    Motors::set_power(LEFT_WHEEL_PORT, 0.0);
    Motors::set_power(RIGHT_WHEEL_PORT, 0.0);
}

size_t ClosedLoopMotorController::StepResponseRoutine::sample_count() const {
    size_t count = 0;
    for (const StepResponseStage& stage : stages) {
        count += static_cast<size_t>(stage.samples);
    }
    return count;
}

const ClosedLoopMotorController::StepResponseRoutine& ClosedLoopMotorController::step_response_routine() {
    // P only, with a ramp far faster than the wheels: the drive's own response to a step.
    static const StepResponseRoutine routine{
        "generate_step_response_data",         1, 0, 0, 1000, 100, std::chrono::seconds(1),
        {{30.0, 1000, 0.0}, {40.0, 1000, 0.0}}};
    return routine;
}

const ClosedLoopMotorController::StepResponseRoutine& ClosedLoopMotorController::tuned_step_response_routine() {
    static const StepResponseRoutine routine{"generate_tuned_step_response_data",
                                             5.5,
                                             50,
                                             0,
                                             4 * PI,
                                             100,
                                             std::chrono::seconds(2),
                                             {{2 * PI, 1500, 0.0}, {4 * PI, 1500, 0.0}, {PI, 1500, 0.01}}};
    return routine;
}

void ClosedLoopMotorController::generate_step_response_data() {
    run_step_response(step_response_routine());
}

void ClosedLoopMotorController::generate_tuned_step_response_data() {
    run_step_response(tuned_step_response_routine());
}

void ClosedLoopMotorController::run_step_response(const StepResponseRoutine& routine) {
    auto logger = sample_logger(routine.logger_name);
    // Whatever ends the run, the drive wheels must not be left under the tuning gains.
    struct ReleaseAtEnd {
        ClosedLoopMotorController& controller;
        ~ReleaseAtEnd() { controller.release_drive_wheels(); }
    } release_at_end{*this};

    {
        std::lock_guard<std::recursive_mutex> lock(speed_control_mutex);
        // After stop_and_hold the loop must not take the wheels back for a run.
        if (stopped_for_exit) {
            return;
        }
        set_drive_wheel_targets(routine.stages.front().target_rad_s);
        for (uint8_t port : {LEFT_WHEEL_PORT, RIGHT_WHEEL_PORT}) {
            Encoders::getInstance().restart_velocity(port);
            pids.at(port) = PID(routine.p, routine.i, routine.d, routine.ramp, routine.limit);
            control_modes.at(port) = SPEED;
        }
        speed_mode_entered.notify_all();
    }
    platform::clock().sleep_for(routine.settle_time);

    const auto start_time = platform::clock().now();
    for (size_t stage_index = 0; stage_index < routine.stages.size(); ++stage_index) {
        const StepResponseStage& stage = routine.stages[stage_index];
        double input = stage.target_rad_s;
        if (stage_index > 0) {
            set_drive_wheel_targets(input);
        }
        for (int i = 0; i < stage.samples; ++i) {
            sample_step(*logger, start_time, input);
            if (stage.rise_per_sample_rad_s != 0.0) {
                input = input + stage.rise_per_sample_rad_s;
                set_drive_wheel_targets(input);
            }
        }
    }
    logger->flush();
}

void ClosedLoopMotorController::calibrate_wheel_ticks(double turns, double ticks_per_turn) {
    const double k_p = 1e-4;
    const double power = 25.0;
    const double min_power = 7.5;
    const uint8_t port = RIGHT_WHEEL_PORT;
    double ticks = 0.0;
    // The encoder counts whole ticks, so a fractional target could never be met exactly.
    const double target_ticks = std::round(ticks_per_turn * turns);
    // The encoder register holds a signed 32-bit count; a target beyond it (or not a number
    // at all) could never be reached and would turn the wheel for ever.
    constexpr double COUNT_LIMIT = 2147483647.0;
    if (!std::isfinite(target_ticks) || std::fabs(target_ticks) > COUNT_LIMIT) {
        spdlog::error("calibrate_wheel_ticks: target of {} turns x {} ticks cannot be reached", turns, ticks_per_turn);
        set_power(port, 0.0);
        return;
    }
    // A held or jammed wheel never reaches the target either; the run gives up once the count
    // has not moved for this long under power.
    const auto stall_timeout = std::chrono::seconds(2);
    // Should a reading fail with an exception, the wheel must not be left turning.
    struct StopOnFailure {
        ClosedLoopMotorController& controller;
        uint8_t port;
        bool armed;
        ~StopOnFailure() {
            if (armed) {
                controller.set_power(port, 0.0);
            }
        }
    } stop_on_failure{*this, port, true};

    // A wheel can step over the target between two readings; two real readings on opposite
    // sides of it count as reaching it, or the run would hunt around it for ever.
    bool have_reading = false;
    bool reached = ticks == target_ticks;
    auto last_movement = platform::clock().now();
    while (!reached) {
        const double power_mult = mathUtils::limit_max((target_ticks - ticks) * k_p, -1.0, 1.0);
        // Never zero, which limit_min would turn positive: a whole tick or more remains here.
        const double adjusted_power = mathUtils::limit_min(power * power_mult, min_power);
        set_power(port, adjusted_power);
        spdlog::info("{:03.4f}; {:03.4f}; {:03.4f};", ticks, target_ticks, adjusted_power);
        platform::clock().sleep_for(std::chrono::milliseconds(2));

        const double previous_ticks = ticks;
        ticks = static_cast<double>(Encoders::getInstance().get_positions()[port]);
        const auto now = platform::clock().now();
        if (!have_reading || ticks != previous_ticks) {
            last_movement = now;
        } else if (now - last_movement >= stall_timeout) {
            spdlog::error("calibrate_wheel_ticks: port {} stuck at {} ticks, {} short of the target",
                          static_cast<unsigned>(port), ticks, target_ticks - ticks);
            break;
        }
        const bool crossed = have_reading && (previous_ticks - target_ticks) * (ticks - target_ticks) < 0;
        have_reading = true;
        reached = std::fabs(target_ticks - ticks) < 1.0 || crossed;
    }
    stop_on_failure.armed = false;
    set_power(port, 0.0);
    platform::clock().sleep_for(std::chrono::milliseconds(100));
}
