#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "DriveTrain.h"

namespace sim {

/// What the recorder writes of one moment: the true pose and the two drive wheels' speeds,
/// forward positive, rad/s.
struct TruthSample {
    Pose pose;
    double left_wheel_rad_s = 0.0;
    double right_wheel_rad_s = 0.0;
    /// The drive wheels stand still and nothing would set them turning: the pose and speeds
    /// stay as they are until one of the board's inputs changes (not a column of the file).
    bool at_rest = false;
};

/// Writes the simulated robot's true state as CSV, on a thread of its own, so that
/// whole-process tests and tools can set odometry beside the truth without anything new in the
/// protocol. Rows fall on a grid of PERIOD from the start, one on every point of it while the
/// robot moves. Once a row finds it at rest the recorder waits, without a timeout, until told
/// of a change (notice_change); from the next point of the grid on it records again, leaving
/// out every row at rest that would only repeat the row before it. So a robot at rest costs no
/// wake-ups and no physics. Every row is flushed as it is written.
class TruthRecorder {
public:
    static constexpr std::chrono::milliseconds PERIOD{20};
    static constexpr const char* HEADER = "t_s,x_m,y_m,theta_rad,left_wheel_rad_s,right_wheel_rad_s";

    /// Opens `path` (throws std::runtime_error if it cannot be written), writes the header and
    /// starts sampling `sample`. Lives as long as the process.
    TruthRecorder(const std::string& path, std::function<TruthSample()> sample);

    TruthRecorder(const TruthRecorder&) = delete;
    TruthRecorder& operator=(const TruthRecorder&) = delete;

    /// Something that may move the robot has changed: a register, the pose, a fault. Cheap
    /// enough to call under the board's lock; it never takes that lock.
    void notice_change();

    /// One CSV row.
    static std::string row(double t_s, const TruthSample& sample);

private:
    void record_loop();
    uint64_t changes_so_far();
    /// Returns once a change after the `seen`-th has been noticed.
    void wait_for_change(uint64_t seen);

    std::ofstream file;
    std::function<TruthSample()> sample;
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t changes = 0;
    std::thread recorder_thread;
};

}  // namespace sim
