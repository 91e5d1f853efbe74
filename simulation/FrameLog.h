#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

/// A text record of SPI exchanges, one line each: microseconds since the log was opened, the
/// 20 bytes sent to the board and the 20 it answered, each as 40 lower-case hex digits. Every
/// line is flushed at once, so the record survives the end of the process that made it.
class FrameLog {
public:
    static constexpr size_t FRAME_BYTES = 20;

    /// Opens (truncates) `path`; an unusable path leaves the log closed, with open_error() the
    /// errno of the failed open.
    explicit FrameLog(const std::string& path);
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    bool is_open() const { return file != nullptr; }
    int open_error() const { return error_number; }
    void write(const uint8_t* sent, const uint8_t* received);

private:
    std::FILE* file = nullptr;
    int error_number = 0;
    std::chrono::steady_clock::time_point opened;
    std::mutex mutex;
};

}  // namespace sim
