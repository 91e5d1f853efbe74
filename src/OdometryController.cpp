/*
 * Tracks the robot's pose by dead reckoning. While enabled, a detached thread sleeps about 4 ms
 * between steps, and each step turns the change in the two drive wheels' counts into travel and
 * rotation and adds them to the pose. enable() sets the counts to measure from, and disable()
 * stops the steps and zeroes the pose. One recursive mutex guards the pose, the references and the
 * motion claim, so methods holding it can call each other.
 */
#include "OdometryController.h"

#include <cmath>

#include <spdlog/spdlog.h>

#include "Encoders.h"
#include "RobotGeometry.h"
#include "mathUtils.h"
#include "platform/clock.h"

namespace {
constexpr auto ODOMETRY_LOOP_SLEEP = std::chrono::microseconds(4000);
using robotGeometry::LEFT_WHEEL_PORT;
using robotGeometry::RIGHT_WHEEL_PORT;
using robotGeometry::RIGHT_WHEEL_SIGN;
using robotGeometry::TICKS_PER_METRE;
using robotGeometry::TRACK_WIDTH_M;
}  // namespace

OdometryController& OdometryController::getInstance() {
    // Never destroyed: its detached thread runs until the very end of the process.
    static OdometryController* instance = new OdometryController(true);
    return *instance;
}

// This instance has no thread, so its pose changes only when the owner calls step() or
// integrate().
std::unique_ptr<OdometryController> OdometryController::without_runner() {
    return std::unique_ptr<OdometryController>(new OdometryController(false));
}

OdometryController::OdometryController(bool start_runner)
    : current_odometry(),
      enabled(false),
      last_position_left(0.0),
      last_position_right(0.0),
      last_run(platform::clock().now()),
      motion_claimed(false) {
    if (start_runner) {
        odometry_thread = platform::clock().start_thread([this] { odometry_loop(); });
        odometry_thread.detach();
    }
}

// Must apply the same sign to the right wheel as integrate() does, or the first difference could
// come out as a huge false travel.
void OdometryController::take_reference(const std::array<int, 4>& encoder_positions) {
    last_position_left = static_cast<double>(encoder_positions[LEFT_WHEEL_PORT]);
    last_position_right = RIGHT_WHEEL_SIGN * static_cast<double>(encoder_positions[RIGHT_WHEEL_PORT]);
}

// Calling this while already enabled keeps both the pose and the wheel references, so no travel is
// lost.
void OdometryController::enable() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    if (!enabled) {
        // Without this, the first step would count every tick since the last enabled period
        // (or since power-up) as travel of that one step.
        take_reference(Encoders::getInstance().get_positions());
    }
    last_run = platform::clock().now();
    enabled = true;
    // Wakes odometry_loop(), which blocks on this condition while disabled.
    enabled_changed.notify_all();
}

// The pose is lost here, so a caller that needs it must call get() first.
void OdometryController::disable() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    spdlog::debug("OdometryController::disable()");
    enabled = false;
    reset();
}

// The wheel references stay as they are: if still enabled, the next step adds the travel since the
// previous step to the zeroed pose.
void OdometryController::reset() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    current_odometry = Odometry();
    last_run = platform::clock().now();
}

Odometry OdometryController::get() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    return current_odometry;
}

bool OdometryController::is_enabled() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    return enabled;
}

// Never waits for a claim to end: it returns false if one is held. The claim records no owner, so
// only the caller that got true may call release_motion().
bool OdometryController::try_claim_motion() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    if (motion_claimed) {
        return false;
    }
    motion_claimed = true;
    return true;
}

void OdometryController::release_motion() {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    motion_claimed = false;
}

void OdometryController::integrate(const std::array<int, 4>& encoder_positions) {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);

    const double current_position_left = static_cast<double>(encoder_positions[LEFT_WHEEL_PORT]);
    const double current_position_right = RIGHT_WHEEL_SIGN * static_cast<double>(encoder_positions[RIGHT_WHEEL_PORT]);

    const double distance_left = (current_position_left - last_position_left) / TICKS_PER_METRE;
    const double distance_right = (current_position_right - last_position_right) / TICKS_PER_METRE;
    last_position_left = current_position_left;
    last_position_right = current_position_right;

    // Travel of the centre and rotation during this step (amounts, not rates).
    const double v = (distance_right + distance_left) / 2.0;
    // Positive when the right wheel went further. Wheel travels of 0.01 m left and 0.03 m right
    // give v = 0.02 and w = 0.02 / TRACK_WIDTH_M.
    const double w = (distance_right - distance_left) / TRACK_WIDTH_M;

    const double curr_x = current_odometry.get_x_position();
    const double curr_y = current_odometry.get_y_position();
    const double curr_theta = current_odometry.get_angular_orientation();

    // The step is first laid out in the robot's frame, along the heading it has after rotating by
    // w, then turned by the old heading into the pose's frame. With heading 0, v = 0.02 and w =
    // 0.1 it adds about 0.0199 to x and 0.0020 to y.
    const double x = std::cos(w) * v;
    const double y = std::sin(w) * v;
    const double new_x = curr_x + (std::cos(curr_theta) * x - std::sin(curr_theta) * y);
    const double new_y = curr_y + (std::sin(curr_theta) * x + std::cos(curr_theta) * y);
    // Keeps the heading within half a turn of zero: 3.1 + 0.1 becomes about -3.083.
    const double new_theta = mathUtils::wrap_angle_to_pi(curr_theta + w);
    current_odometry = Odometry(new_x, new_y, new_theta);

    spdlog::debug(FMT_STRING("ODOM: {:03.4f} {:03.4f} {:03.4f} {:03.4f} {:03.4f} {:03.4f}"), current_position_left,
                  current_position_right, distance_left, distance_right, v, w);
}

void OdometryController::odometry_loop() {
    const auto sleep_duration = ODOMETRY_LOOP_SLEEP;
    while (true) {
        platform::clock().sleep_for(sleep_duration);
        // Taken after the sleep, so other threads can reach the pose meanwhile. The wait gives up
        // one level of the recursive mutex, so it must be held just once here, or enable() could
        // never get in to end the wait.
        std::unique_lock<std::recursive_mutex> lock(odometry_mutex);
        // Disabled, there is nothing to integrate until a motion enables it: no wake-ups.
        enabled_changed.wait(lock, [this] { return enabled; });
        step(platform::clock().now());
    }
}

// Returns false, without reading the encoders, when disabled. The lock is held through the encoder
// read, so disable() can't zero the pose between that read and its integration.
bool OdometryController::step(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::recursive_mutex> lock(odometry_mutex);
    if (!enabled) {
        return false;
    }
    last_run = now;
    integrate(Encoders::getInstance().get_positions());
    return true;
}
