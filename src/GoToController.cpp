#include "GoToController.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "MotionStallGuard.h"
#include "OdometryController.h"
#include "RobotGeometry.h"
#include "mathUtils.h"
#include "platform/clock.h"

namespace {

using robotGeometry::PI;
using robotGeometry::TRACK_WIDTH_M;
using robotGeometry::WHEEL_DIAMETER_M;

constexpr auto MOTION_LOOP_SLEEP = std::chrono::microseconds(5000);
constexpr auto STOP_PAUSE = std::chrono::milliseconds(50);

constexpr double DRIVE_TOLERANCE_M = 0.01;
constexpr double DRIVE_GAIN_PER_M = 5.0;
constexpr double DRIVE_MIN_SPEED_M_S = 0.075;
constexpr double HEADING_GAIN = 2.0;

constexpr double DEGREES_TO_RADIANS = PI / 180;
constexpr double TURN_TOLERANCE_RAD = 0.5 * DEGREES_TO_RADIANS;
constexpr double TURN_FAR_PHASE_RAD = PI / 2;
constexpr double TURN_GAIN_PER_RAD = 0.9;
constexpr double TURN_MIN_SPEED_RAD_S = PI / 2;

// A motion must close in on its target by this much within MotionStallGuard::WINDOW, or it has
// stalled.
constexpr double DRIVE_LEAST_PROGRESS_M = 0.001;
constexpr double TURN_LEAST_PROGRESS_RAD = TURN_TOLERANCE_RAD;

// Holds the one motion claim for the length of a motion; a second motion while one runs is
// refused, since both would steer from the same pose and the first to end would zero it.
class MotionClaim {
public:
    MotionClaim() {
        if (!OdometryController::getInstance().try_claim_motion()) {
            throw std::runtime_error("Another motion is in progress");
        }
    }
    ~MotionClaim() { OdometryController::getInstance().release_motion(); }
    MotionClaim(const MotionClaim&) = delete;
    MotionClaim& operator=(const MotionClaim&) = delete;
};

// A zero speed would be pushed to the positive floor and drive one way only, never reaching
// a target behind; a NaN or infinite speed never settles. Either would hold the server for ever.
void require_usable_speed(double speed, const char* message) {
    if (speed == 0.0 || !std::isfinite(speed)) {
        throw std::invalid_argument(message);
    }
}

// A target at infinity (or NaN) is never reached, so the motion would never end.
void require_finite_amount(double amount, const char* message) {
    if (!std::isfinite(amount)) {
        throw std::invalid_argument(message);
    }
}

ClosedLoopMotorController::DriveWheelSpeeds wheel_speeds(double v_m_s, double w_rad_s) {
    return {robotGeometry::RIGHT_WHEEL_SIGN * ((2 * v_m_s + w_rad_s * TRACK_WIDTH_M) / WHEEL_DIAMETER_M),
            (2 * v_m_s - w_rad_s * TRACK_WIDTH_M) / WHEEL_DIAMETER_M};
}

// One motion from its claim to its stop. However the motion ends (at its target, refused
// half-way by an unusable wheel speed, stalled, or cut short by a client's motor command), the
// destructor runs the stop sequence on the wheels no client has taken over, leaves odometry
// as it was found and releases the claim.
class RunningMotion {
public:
    RunningMotion()
        : was_enabled(OdometryController::getInstance().is_enabled()),
          lease(ClosedLoopMotorController::getInstance().lease_drive_wheels()) {
        OdometryController::getInstance().enable();
    }

    ~RunningMotion() {
        auto& motors = ClosedLoopMotorController::getInstance();
        motors.hold_drive_wheels_at_zero_speed(lease);
        platform::clock().sleep_for(STOP_PAUSE);
        motors.drive_wheels_to_zero_power(lease);
        if (!was_enabled) {
            OdometryController::getInstance().disable();
        }
    }

    RunningMotion(const RunningMotion&) = delete;
    RunningMotion& operator=(const RunningMotion&) = delete;

    /// Commands the body velocity unless a client has taken the wheels or one was stopped for
    /// not following its target, either of which ends the motion.
    void drive(double v_m_s, double w_rad_s) {
        auto& motors = ClosedLoopMotorController::getInstance();
        if (motors.set_drive_wheel_speeds(lease, wheel_speeds(v_m_s, w_rad_s))) {
            return;
        }
        for (uint8_t port : {robotGeometry::RIGHT_WHEEL_PORT, robotGeometry::LEFT_WHEEL_PORT}) {
            if (motors.stopped_for_not_following(port)) {
                throw std::runtime_error(
                    fmt::format("Motion stopped: wheel {} does not follow its target", static_cast<unsigned>(port)));
            }
        }
        throw std::runtime_error("Motion interrupted by a motor command");
    }

private:
    MotionClaim claim;  // first in, last out: the claim outlives the stop sequence
    bool was_enabled;
    ClosedLoopMotorController::MotionLease lease;
};

}  // namespace

void GoToController::diff_drive_inverse_kinematics(double v_m_s, double w_rad_s) {
    ClosedLoopMotorController::getInstance().set_drive_wheel_speeds(wheel_speeds(v_m_s, w_rad_s));
}

void GoToController::drive_distance(double distance_m, double v_m_s) {
    require_usable_speed(v_m_s, "velocity_m_s must be a non-zero, finite speed");
    require_finite_amount(distance_m, "distance_m must be a finite distance");
    RunningMotion motion;

    const auto sleep_duration = MOTION_LOOP_SLEEP;
    if (distance_m < 0 || v_m_s < 0) {
        distance_m = -std::fabs(distance_m);
        v_m_s = -std::fabs(v_m_s);
    }

    auto& odometry = OdometryController::getInstance();
    const double start_x = odometry.get().get_x_position();
    const double end_x = start_x + distance_m;
    double distance_to_target = distance_m;
    MotionStallGuard stall_guard(distance_to_target, DRIVE_LEAST_PROGRESS_M, platform::clock().now());

    // One pass at `now`: steer from the pose, and fail if the motion has stalled by then.
    const auto pass = [&](std::chrono::steady_clock::time_point now) {
        const Odometry current_pos = odometry.get();
        distance_to_target = end_x - current_pos.get_x_position();
        const double alpha = -mathUtils::wrap_angle_to_pi(current_pos.get_angular_orientation());
        const double vel_mult = mathUtils::limit_max(distance_to_target * DRIVE_GAIN_PER_M, -1.0, 1.0);
        const double adjusted_speed = mathUtils::limit_min(std::fabs(v_m_s) * vel_mult, DRIVE_MIN_SPEED_M_S);
        motion.drive(adjusted_speed, alpha * HEADING_GAIN);
        spdlog::debug("{:03.4f}; {:03.4f}; {:03.4f}; {:03.4f}; {:03.4f}; {:03.4f}; {:03.4f};",
                      current_pos.get_x_position(), current_pos.get_y_position(), current_pos.get_angular_orientation(),
                      distance_to_target, alpha, vel_mult, adjusted_speed);
        stall_guard.check(distance_to_target, now);
    };
    while (std::fabs(distance_to_target) > DRIVE_TOLERANCE_M) {
        platform::clock().sleep_for(sleep_duration);
        pass(platform::clock().now());
    }
}

void GoToController::turn_degrees(double angle_deg, double v_rad_s) {
    require_usable_speed(v_rad_s, "velocity_rad_s must be a non-zero, finite speed");
    require_finite_amount(angle_deg, "angle_degrees must be a finite angle");
    RunningMotion motion;

    double angle_rad = mathUtils::wrap_angle_to_pi(angle_deg * DEGREES_TO_RADIANS);
    const auto sleep_duration = MOTION_LOOP_SLEEP;
    if (angle_rad < 0 || v_rad_s < 0) {
        angle_rad = -std::fabs(angle_rad);
        v_rad_s = -std::fabs(v_rad_s);
    }

    auto& odometry = OdometryController::getInstance();
    const double start_angle = odometry.get().get_angular_orientation();
    const double end_angle = mathUtils::wrap_angle_to_pi(start_angle + angle_rad);
    double angle_to_target = mathUtils::wrap_angle_to_pi(end_angle - start_angle);
    MotionStallGuard stall_guard(angle_to_target, TURN_LEAST_PROGRESS_RAD, platform::clock().now());

    const auto pass = [&](std::chrono::steady_clock::time_point now) {
        const double current_angle = odometry.get().get_angular_orientation();
        angle_to_target = mathUtils::wrap_angle_to_pi(end_angle - current_angle);

        if (std::fabs(angle_to_target) > TURN_FAR_PHASE_RAD) {
            motion.drive(0.0, v_rad_s);
            spdlog::debug("TURN: {:03.4f}; {:03.4f};", current_angle, angle_to_target);
        } else {
            const double speed_mult = mathUtils::limit_max(angle_to_target * TURN_GAIN_PER_RAD, -1.0, 1.0);
            const double adjusted_speed = mathUtils::limit_min(std::fabs(v_rad_s) * speed_mult, TURN_MIN_SPEED_RAD_S);
            motion.drive(0.0, adjusted_speed);
            spdlog::debug("TURN: {:03.4f}; {:03.4f}; {:03.4f};", current_angle, angle_to_target, adjusted_speed);
        }
        stall_guard.check(angle_to_target, now);
    };
    while (std::fabs(angle_to_target) > TURN_TOLERANCE_RAD) {
        platform::clock().sleep_for(sleep_duration);
        pass(platform::clock().now());
    }
}
