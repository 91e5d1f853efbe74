#include "TruthRecorder.h"

#include <cstdio>
#include <stdexcept>

#include "platform/clock.h"

namespace sim {

constexpr std::chrono::milliseconds TruthRecorder::PERIOD;

TruthRecorder::TruthRecorder(const std::string& path, std::function<TruthSample()> sample_in)
    : file(path, std::ios::out | std::ios::trunc), sample(std::move(sample_in)) {
    if (!file) {
        throw std::runtime_error("Cannot write the truth file " + path);
    }
    file << HEADER << '\n' << std::flush;
    recorder_thread = std::thread(&TruthRecorder::record_loop, this);
    // Like the daemon's own threads it runs until the process ends.
    recorder_thread.detach();
}

std::string TruthRecorder::row(double t_s, const TruthSample& sample) {
    char line[160];
    std::snprintf(line, sizeof line, "%.3f,%.6f,%.6f,%.6f,%.4f,%.4f", t_s, sample.pose.x_m, sample.pose.y_m,
                  sample.pose.heading_rad, sample.left_wheel_rad_s, sample.right_wheel_rad_s);
    return line;
}

void TruthRecorder::record_loop() {
    const auto start = platform::clock().now();
    auto next = start;
    while (true) {
        const double t_s = std::chrono::duration<double>(platform::clock().now() - start).count();
        file << row(t_s, sample()) << '\n' << std::flush;
        // On a fixed grid, so a late row does not shift the ones after it.
        next += PERIOD;
        platform::clock().sleep_until(next);
    }
}

}  // namespace sim
