#include "GoToController.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "ClosedLoopMotorController.h"
#include "OdometryController.h"
#include "mathUtils.h"

namespace {

constexpr double TRACK_WIDTH_M = 0.14;
constexpr double WHEEL_DIAMETER_M = 0.071;
constexpr uint8_t RIGHT_WHEEL = 0;
constexpr uint8_t LEFT_WHEEL = 3;

constexpr auto MOTION_LOOP_SLEEP = std::chrono::microseconds(5000);
constexpr auto STOP_PAUSE = std::chrono::milliseconds(50);

constexpr double DRIVE_TOLERANCE_M = 0.01;
constexpr double DRIVE_GAIN_PER_M = 5.0;
constexpr double DRIVE_MIN_SPEED_M_S = 0.075;
constexpr double HEADING_GAIN = 2.0;

constexpr double TURN_TOLERANCE_RAD = 0.008726646259971648;  // 0.5 degrees
constexpr double TURN_FAR_PHASE_RAD = 1.5707963267948966;    // pi/2
constexpr double TURN_GAIN_PER_RAD = 0.9;
constexpr double TURN_MIN_SPEED_RAD_S = 1.5707963267948966;
constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;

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

void stop_sequence(bool was_enabled) {
    auto& motors = ClosedLoopMotorController::getInstance();
    motors.set_speed(RIGHT_WHEEL, 0.0);
    motors.set_speed(LEFT_WHEEL, 0.0);
    std::this_thread::sleep_for(STOP_PAUSE);
    motors.set_power(RIGHT_WHEEL, 0.0);
    motors.set_power(LEFT_WHEEL, 0.0);
    if (!was_enabled) {
        OdometryController::getInstance().disable();
    }
}

}  // namespace

void GoToController::diff_drive_inverse_kinematics(double v_m_s, double w_rad_s) {
    const double vr_rad_s = -((2 * v_m_s + w_rad_s * TRACK_WIDTH_M) / WHEEL_DIAMETER_M);
    const double vl_rad_s = (2 * v_m_s - w_rad_s * TRACK_WIDTH_M) / WHEEL_DIAMETER_M;
    auto& motors = ClosedLoopMotorController::getInstance();
    motors.set_speed(RIGHT_WHEEL, vr_rad_s);
    motors.set_speed(LEFT_WHEEL, vl_rad_s);
}

void GoToController::drive_distance(double distance_m, double v_m_s) {
    require_usable_speed(v_m_s, "velocity_m_s must be a non-zero, finite speed");
    MotionClaim claim;

    const auto sleep_duration = MOTION_LOOP_SLEEP;
    if (distance_m < 0 || v_m_s < 0) {
        distance_m = -std::fabs(distance_m);
        v_m_s = -std::fabs(v_m_s);
    }

    auto& odometry = OdometryController::getInstance();
    const bool was_enabled = odometry.is_enabled();
    odometry.enable();

    const double start_x = odometry.get().get_x_position();
    const double end_x = start_x + distance_m;
    double distance_to_target = distance_m;

    while (std::fabs(distance_to_target) > DRIVE_TOLERANCE_M) {
        std::this_thread::sleep_for(sleep_duration);
        const Odometry current_pos = odometry.get();
        distance_to_target = end_x - current_pos.get_x_position();
        const double alpha = -mathUtils::wrap_angle_to_pi(current_pos.get_angular_orientation());
        const double vel_mult = mathUtils::limit_max(distance_to_target * DRIVE_GAIN_PER_M, -1.0, 1.0);
        const double adjusted_speed = mathUtils::limit_min(std::fabs(v_m_s) * vel_mult, DRIVE_MIN_SPEED_M_S);
        diff_drive_inverse_kinematics(adjusted_speed, alpha * HEADING_GAIN);
        spdlog::debug("{:03.4f}; {:03.4f}; {:03.4f}; {:03.4f}; {:03.4f}; {:03.4f}; {:03.4f};",
                      current_pos.get_x_position(), current_pos.get_y_position(),
                      current_pos.get_angular_orientation(), distance_to_target, alpha, vel_mult,
                      adjusted_speed);
    }

    stop_sequence(was_enabled);
}

void GoToController::turn_degrees(double angle_deg, double v_rad_s) {
    require_usable_speed(v_rad_s, "velocity_rad_s must be a non-zero, finite speed");
    MotionClaim claim;

    double angle_rad = mathUtils::wrap_angle_to_pi(angle_deg * DEGREES_TO_RADIANS);
    const auto sleep_duration = MOTION_LOOP_SLEEP;
    if (angle_rad < 0 || v_rad_s < 0) {
        angle_rad = -std::fabs(angle_rad);
        v_rad_s = -std::fabs(v_rad_s);
    }

    auto& odometry = OdometryController::getInstance();
    const bool was_enabled = odometry.is_enabled();
    odometry.enable();

    const double start_angle = odometry.get().get_angular_orientation();
    const double end_angle = mathUtils::wrap_angle_to_pi(start_angle + angle_rad);
    double angle_to_target = mathUtils::wrap_angle_to_pi(end_angle - start_angle);

    while (std::fabs(angle_to_target) > TURN_TOLERANCE_RAD) {
        std::this_thread::sleep_for(sleep_duration);
        const double current_angle = odometry.get().get_angular_orientation();
        angle_to_target = mathUtils::wrap_angle_to_pi(end_angle - current_angle);

        if (std::fabs(angle_to_target) > TURN_FAR_PHASE_RAD) {
            diff_drive_inverse_kinematics(0.0, v_rad_s);
            spdlog::debug("TURN: {:03.4f}; {:03.4f};", current_angle, angle_to_target);
            continue;
        }
        const double speed_mult = mathUtils::limit_max(angle_to_target * TURN_GAIN_PER_RAD, -1.0, 1.0);
        const double adjusted_speed = mathUtils::limit_min(std::fabs(v_rad_s) * speed_mult, TURN_MIN_SPEED_RAD_S);
        diff_drive_inverse_kinematics(0.0, adjusted_speed);
        spdlog::debug("TURN: {:03.4f}; {:03.4f}; {:03.4f};", current_angle, angle_to_target, adjusted_speed);
    }

    stop_sequence(was_enabled);
}
