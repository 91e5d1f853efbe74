#include "TruthRecorder.h"

#include <cstdio>
#include <stdexcept>

#include "platform/clock.h"

namespace sim {

namespace {
bool same_state(const TruthSample& a, const TruthSample& b) {
    return a.pose.x_m == b.pose.x_m && a.pose.y_m == b.pose.y_m && a.pose.heading_rad == b.pose.heading_rad &&
           a.left_wheel_rad_s == b.left_wheel_rad_s && a.right_wheel_rad_s == b.right_wheel_rad_s;
}
}  // namespace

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

void TruthRecorder::notice_change() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++changes;
    }
    changed.notify_one();
}

uint64_t TruthRecorder::changes_so_far() {
    std::lock_guard<std::mutex> lock(mutex);
    return changes;
}

void TruthRecorder::wait_for_change(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return changes != seen; });
}

void TruthRecorder::record_loop() {
    const auto start = platform::clock().now();
    auto next = start;
    bool written_any = false;
    TruthSample last_written;
    while (true) {
        // Taken before the sample: a change after it is one the sample may not show.
        const uint64_t seen = changes_so_far();
        const double t_s = std::chrono::duration<double>(platform::clock().now() - start).count();
        const TruthSample now = sample();
        if (!written_any || !now.at_rest || !same_state(now, last_written)) {
            file << row(t_s, now) << '\n' << std::flush;
            last_written = now;
            written_any = true;
        }
        if (now.at_rest) {
            wait_for_change(seen);
            // On to the first point of the grid not yet gone by, so that rows keep their
            // times and a burst of changes cannot write more often than the grid.
            const auto rested = platform::clock().now() - next;
            next += (rested / PERIOD + 1) * PERIOD;
        } else {
            // On a fixed grid, so a late row does not shift the ones after it.
            next += PERIOD;
        }
        platform::clock().sleep_until(next);
    }
}

}  // namespace sim
