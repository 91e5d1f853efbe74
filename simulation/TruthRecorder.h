#pragma once

#include <chrono>
#include <fstream>
#include <functional>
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
};

/// Writes the simulated robot's true state as CSV, one row every 20 ms, on a thread of its
/// own, so that whole-process tests and tools can set odometry beside the truth without
/// anything new in the protocol. Every row is flushed as it is written.
class TruthRecorder {
public:
    static constexpr std::chrono::milliseconds PERIOD{20};
    static constexpr const char* HEADER = "t_s,x_m,y_m,theta_rad,left_wheel_rad_s,right_wheel_rad_s";

    /// Opens `path` (throws std::runtime_error if it cannot be written), writes the header and
    /// starts sampling `sample` every PERIOD. Lives as long as the process.
    TruthRecorder(const std::string& path, std::function<TruthSample()> sample);

    TruthRecorder(const TruthRecorder&) = delete;
    TruthRecorder& operator=(const TruthRecorder&) = delete;

    /// One CSV row.
    static std::string row(double t_s, const TruthSample& sample);

private:
    void record_loop();

    std::ofstream file;
    std::function<TruthSample()> sample;
    std::thread recorder_thread;
};

}  // namespace sim
